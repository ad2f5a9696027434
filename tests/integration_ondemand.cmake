# On-demand listening with presence on, in network namespaces of the test's own:
# obgw behind miniupnpd, Prosody and the remote client outside (root needed;
# skipped where namespaces, miniupnpd or Prosody are not available).
add_test(NAME integration_presence_ondemand
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_presence_ondemand.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_presence_ondemand PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300)
