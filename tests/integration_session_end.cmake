# Sessions ended from outside against the real obgw: a client removed from the
# registration database (its connections and relay in flight cut, the event,
# the refused login), and obgwctl sessions listing and ending them.
add_test(NAME integration_session_end
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_session_end.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_session_end PROPERTIES LABELS integration TIMEOUT 300)
