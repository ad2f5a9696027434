# obgwctl cert against a temporary system root.
add_test(NAME integration_tls_cert
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/tls_cert.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_tls_cert PROPERTIES LABELS integration)

# The real obgw against curl, wget, Python, openssl s_client and Chromium with
# their default settings; the refusals that stay.
add_test(NAME integration_tls_clients
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_tls_clients.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_tls_clients PROPERTIES LABELS integration TIMEOUT 600)

# testssl.sh against the real obgw: protocols, suites, resumption, vulnerabilities.
add_test(NAME integration_tls_scan
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_tls_scan.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_tls_scan PROPERTIES LABELS integration TIMEOUT 1200)
