# The real obgw with presence publishing on, against a Prosody that the test
# starts itself: sign-in, address requests through obgw-client locate, remote
# access off and on, re-login after the server's loss and after a standby,
# start-up failures. Runs in a network namespace of its own where it can;
# skipped (77) where Prosody cannot run.
add_test(NAME integration_presence_gateway
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_presence_gateway.py
                 --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_presence_gateway PROPERTIES LABELS integration TIMEOUT 600 SKIP_RETURN_CODE 77)
