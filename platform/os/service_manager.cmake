# The service control manager: systemd (unit files, systemctl, sd_notify) or
# the stand-in under $OBGW_SYSROOT/services; the in-process dispatcher.
pkg_check_modules(OBGW_LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(obgw_service_manager STATIC ${CMAKE_CURRENT_LIST_DIR}/service_manager.cpp)
target_link_libraries(obgw_service_manager PUBLIC obgw_system_root Threads::Threads PRIVATE obgw_common obgw_atomic_file PkgConfig::OBGW_LIBSYSTEMD)

obgw_add_test(service_manager_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/service_manager_test.cpp
              LIBS obgw_service_manager obgw_testsupport)
