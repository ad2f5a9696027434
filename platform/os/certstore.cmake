# Certificate stores and key containers under $OBGW_SYSROOT/certstore/.
add_library(obgw_certstore STATIC ${CMAKE_CURRENT_LIST_DIR}/cert_store.cpp)
target_link_libraries(obgw_certstore PUBLIC obgw_system_root OpenSSL::Crypto PRIVATE obgw_atomic_file)

obgw_add_test(cert_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cert_store_test.cpp LIBS obgw_certstore obgw_testsupport)
