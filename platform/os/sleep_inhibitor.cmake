# The logind sleep inhibitor that keeps the PC awake while the gateway runs.
pkg_check_modules(OBGW_INHIBIT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(obgw_sleep_inhibitor STATIC ${CMAKE_CURRENT_LIST_DIR}/sleep_inhibitor.cpp)
target_link_libraries(obgw_sleep_inhibitor PRIVATE PkgConfig::OBGW_INHIBIT_SYSTEMD)
