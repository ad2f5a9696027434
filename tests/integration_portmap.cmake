# Router and firewall port mapping against miniupnpd, nftables and iptables in
# network namespaces of the tests' own (root needed; they skip without it).
foreach(_portmap_test portmap_firewall portmap_upnp portmap_pcp portmap_pinhole)
  add_test(NAME integration_${_portmap_test}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_${_portmap_test}.py
                   --bin ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(integration_${_portmap_test} PROPERTIES LABELS integration SKIP_RETURN_CODE 77
                       TIMEOUT 300)
endforeach()

# The mapping kept: router restarts (UPnP, PCP, NAT-PMP), a mapping deleted or taken by another host, an
# external address behind another NAT.
add_test(NAME integration_portmap_keep
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_portmap_keep.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_portmap_keep PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 600)

# A listener that binds and closes through the real controls, run by the router test.
add_executable(portmap_listen ${CMAKE_CURRENT_LIST_DIR}/integration/portmap_listen.cpp)
target_link_libraries(portmap_listen PRIVATE obgw_portmap obgw_portctrl_os)
set_target_properties(portmap_listen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The gateway over IPv6 through a dropping host firewall, an IPv4 client on the same port.
add_test(NAME integration_ipv6_listen
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_ipv6_listen.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_ipv6_listen PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300)
