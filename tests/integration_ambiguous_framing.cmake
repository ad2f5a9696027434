# Requests and responses that two HTTP readers could frame differently,
# against the real obgw: each refused request gets 400 and reaches no media
# server; each unframable response gets 502 (or the close once something of
# it went out), and the next request is answered.
add_test(NAME integration_ambiguous_framing
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_ambiguous_framing.py --bin ${CMAKE_BINARY_DIR}/bin
                 --tests ${CMAKE_BINARY_DIR}/tests)
set_tests_properties(integration_ambiguous_framing PROPERTIES LABELS integration TIMEOUT 300)
