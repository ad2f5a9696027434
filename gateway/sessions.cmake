add_library(obgw_sessions STATIC ${CMAKE_CURRENT_LIST_DIR}/session_table.cpp)
target_link_libraries(obgw_sessions PUBLIC obgw_common PRIVATE obgw_random)

obgw_add_test(session_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_table_test.cpp
              LIBS obgw_sessions)
obgw_add_test(session_table_concurrency_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_table_concurrency_test.cpp
              LIBS obgw_sessions LABELS concurrency)
# Test discovery writes a list-valued LABELS flattened ("LABELS unit concurrency"),
# which drops the second label; set both again once ctest has loaded the tests.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/session_table_concurrency_labels.cmake
     "set_tests_properties(\${session_table_concurrency_test_TESTS} PROPERTIES LABELS \"unit;concurrency\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_CURRENT_BINARY_DIR}/session_table_concurrency_labels.cmake)
