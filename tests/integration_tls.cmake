# obgwctl cert against a temporary system root.
add_test(NAME integration_tls_cert
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/tls_cert.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_tls_cert PROPERTIES LABELS integration)
