add_library(obgw_lock_file STATIC ${CMAKE_CURRENT_LIST_DIR}/lock_file.cpp)
target_link_libraries(obgw_lock_file PUBLIC obgw_system_root)

obgw_add_test(lock_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lock_file_test.cpp LIBS obgw_lock_file obgw_testsupport)
