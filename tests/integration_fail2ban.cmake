# The packaged fail2ban filter against the events of a real obgw: wrong and
# unregistered logins, clear text and the login throttle from IPv4 and IPv6
# matched with their addresses, no login, logout or relayed request matched.
add_test(NAME integration_fail2ban
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_fail2ban.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_fail2ban PROPERTIES LABELS integration TIMEOUT 300)
