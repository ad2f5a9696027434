# The sealed address record: sealing for the presence client, opening for obgw-client and the tests.
add_library(obgw_address_record STATIC ${CMAKE_CURRENT_LIST_DIR}/address_record.cpp)
target_link_libraries(obgw_address_record PUBLIC obgw_common PRIVATE obgw_config obgw_random OpenSSL::Crypto)

obgw_add_test(address_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/address_record_test.cpp
              LIBS obgw_address_record OpenSSL::Crypto obgw_config)

# The opening side reads outside input: a libFuzzer driver (clang builds).
obgw_add_fuzzer(address_record_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/address_record_fuzz.cpp LIBS obgw_address_record)
