# The real obgw over TLS on a loopback port: refusals, versions, keep-alive,
# read and thread limits, SIGTERM, suspend and resume.
add_test(NAME integration_gateway
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_gateway.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_gateway PROPERTIES LABELS integration TIMEOUT 300)
