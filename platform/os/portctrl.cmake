# The host's port-mapping objects: UPnP router on libminiupnpc, firewall on nftables.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
# libnatpmp has no pkg-config file.
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)

# PCP messages, built and read without sockets (fuzzed).
add_library(obgw_pcp_message STATIC ${CMAKE_CURRENT_LIST_DIR}/pcp_message.cpp)
obgw_add_fuzzer(pcp_response_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/pcp_response_fuzz.cpp LIBS obgw_pcp_message)

# Reading nft listings and building its commands: no programs run.
add_library(obgw_firewall_rules STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_ruleset.cpp)

add_library(obgw_portctrl_os STATIC
  ${CMAKE_CURRENT_LIST_DIR}/upnp_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pcp_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icf_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_port_ctrls.cpp)
target_include_directories(obgw_portctrl_os PRIVATE ${NATPMP_INCLUDE_DIR})
target_link_libraries(obgw_portctrl_os PUBLIC obgw_portctrl obgw_firewall_rules obgw_pcp_message
                      PRIVATE PkgConfig::MINIUPNPC ${NATPMP_LIBRARY} OpenSSL::Crypto)

obgw_add_test(firewall_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/firewall_rules_test.cpp
              LIBS obgw_firewall_rules)
obgw_add_test(pcp_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pcp_message_test.cpp
              LIBS obgw_pcp_message obgw_portctrl_os)
obgw_add_test(port_ctrls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/port_ctrls_test.cpp LIBS obgw_portctrl_os)
