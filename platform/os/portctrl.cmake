# The host's port-mapping objects: UPnP router on libminiupnpc, firewall on nftables.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)

# Reading nft listings and building its commands: no programs run.
add_library(obgw_firewall_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_ruleset.cpp)

add_library(obgw_portctrl_os STATIC
  ${CMAKE_CURRENT_LIST_DIR}/upnp_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icf_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_port_ctrls.cpp)
target_link_libraries(obgw_portctrl_os PUBLIC obgw_portctrl obgw_firewall_rules PRIVATE PkgConfig::MINIUPNPC)

obgw_add_test(firewall_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/firewall_rules_test.cpp
              LIBS obgw_firewall_rules)
obgw_add_test(port_ctrls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/port_ctrls_test.cpp LIBS obgw_portctrl_os)
