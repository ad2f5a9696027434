add_library(obgw_uri STATIC ${CMAKE_CURRENT_LIST_DIR}/uri.cpp)
target_link_libraries(obgw_uri PUBLIC obgw_common)

obgw_add_test(uri_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/uri_test.cpp LIBS obgw_uri)

# The target parser reads outside input: a libFuzzer driver (clang builds).
obgw_add_fuzzer(uri_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/uri_fuzz.cpp LIBS obgw_uri)
