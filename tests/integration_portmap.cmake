# Router and firewall port mapping against miniupnpd, nftables and iptables in
# network namespaces of the tests' own (root needed; they skip without it).
foreach(_portmap_test portmap_firewall portmap_upnp)
  add_test(NAME integration_${_portmap_test}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_${_portmap_test}.py
                   --bin ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(integration_${_portmap_test} PROPERTIES LABELS integration SKIP_RETURN_CODE 77
                       TIMEOUT 300)
endforeach()
