# What a new user meets first: obgw-client's ways out (interrupts, closed
# pipes, failed fetches, remote access off), pairing by fingerprint, the audit
# events, and scripts/demo run from start to end.
add_test(NAME integration_first_minutes
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_first_minutes.py
                 --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_first_minutes PROPERTIES LABELS integration TIMEOUT 600)
