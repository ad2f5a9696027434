add_test(NAME integration_client_registration
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_client_registration.py
                 --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_client_registration PROPERTIES LABELS integration)
