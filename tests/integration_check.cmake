add_test(NAME integration_check
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_check.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_check PROPERTIES LABELS integration)
