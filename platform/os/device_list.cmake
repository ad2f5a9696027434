# The device list: the instance management of the interface and the system's
# list of this PC's UPnP media servers (libminiupnpc).
add_library(obgw_device_list STATIC
  ${CMAKE_SOURCE_DIR}/platform/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list_maker.cpp)
target_link_libraries(obgw_device_list PRIVATE PkgConfig::MINIUPNPC)

obgw_add_test(device_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/device_list_test.cpp
              LIBS obgw_device_list)

# Description documents and URLs come from other programs: with clang, a libFuzzer driver.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(device_description_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/device_description_fuzz.cpp)
  target_compile_options(device_description_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(device_description_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(device_description_fuzz PRIVATE obgw_device_list)
endif()
