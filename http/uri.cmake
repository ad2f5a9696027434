add_library(obgw_uri STATIC ${CMAKE_CURRENT_LIST_DIR}/uri.cpp)
target_link_libraries(obgw_uri PUBLIC obgw_common)

obgw_add_test(uri_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/uri_test.cpp LIBS obgw_uri)

# The target parser reads outside input: with clang, a libFuzzer driver.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(uri_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/uri_fuzz.cpp)
  target_compile_options(uri_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(uri_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(uri_fuzz PRIVATE obgw_uri)
endif()
