# The port-mapping interfaces (router and firewall) and their answer texts.
add_library(obgw_portctrl STATIC ${CMAKE_CURRENT_LIST_DIR}/port_ctrl.cpp)
