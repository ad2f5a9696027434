# The administrator's tool. Each command group lives in its own file of
# tools/obgwctl/; a group's libraries are linked here.
add_executable(obgwctl
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/reg_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/events_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/client_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/upnp_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/router_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/firewall_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/cert_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/remote_access_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/check_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/status_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/metrics_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/sessions_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obgwctl/port_ctrl_args.cpp)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(obgwctl PRIVATE PkgConfig::QRENCODE obgw_common obgw_atomic_file obgw_events obgw_eventlog
                      obgw_config obgw_registration obgw_portctrl_os obgw_tls obgw_access_policy
                      obgw_relay_ports obgw_device_list obgw_status_server)
