# Every option, command and exit status of the programs' --help is in their
# man pages (docs/man/).
add_test(NAME man_pages COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/man_pages.py --bin ${CMAKE_BINARY_DIR}/bin
                                --man ${CMAKE_SOURCE_DIR}/docs/man)
set_tests_properties(man_pages PROPERTIES LABELS docs)
