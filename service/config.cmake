# The configuration: registry keys, the configuration store and its scrambled values.
add_library(obgw_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/registry_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scrambler.cpp)
target_link_libraries(obgw_config PUBLIC obgw_registry obgw_common obgw_system_root)

obgw_add_test(config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_store_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/scrambler_test.cpp
  LIBS obgw_config)
