add_library(obgw_system_root STATIC ${CMAKE_CURRENT_LIST_DIR}/system_root.cpp)

obgw_add_test(system_root_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/system_root_test.cpp LIBS obgw_system_root obgw_testsupport)
