# The device list: the instance management of the interface and the system's
# list of this PC's UPnP media servers (libminiupnpc).
add_library(obgw_device_list STATIC
  ${CMAKE_SOURCE_DIR}/platform/device_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_list_maker.cpp)
target_link_libraries(obgw_device_list PRIVATE PkgConfig::MINIUPNPC)

obgw_add_test(device_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/device_list_test.cpp
              LIBS obgw_device_list)

# Description documents and URLs come from other programs: a libFuzzer driver (clang builds).
obgw_add_fuzzer(device_description_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/device_description_fuzz.cpp LIBS obgw_device_list)
