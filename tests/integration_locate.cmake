# obgw-client finds the gateway through a real Prosody that the test starts
# itself, then logs in and relays a GET; the failures and the status answer of
# remote access off. Skipped (77) where Prosody cannot run.
add_test(NAME integration_client_locate
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_client_locate.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_client_locate PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300)
