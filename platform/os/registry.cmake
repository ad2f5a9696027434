# The registry stand-in: .reg hive files under $OBGW_SYSROOT/registry.
add_library(obgw_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_hive.cpp)
target_link_libraries(obgw_registry PUBLIC obgw_system_root obgw_common Threads::Threads PRIVATE obgw_atomic_file)

obgw_add_test(registry_hive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/registry_hive_test.cpp LIBS obgw_registry obgw_testsupport)
obgw_add_fuzzer(registry_text_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/registry_text_fuzz.cpp LIBS obgw_registry)
