add_test(NAME integration_service
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_service.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_service PROPERTIES LABELS integration)
