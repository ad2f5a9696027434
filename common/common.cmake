add_library(obgw_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shared_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_value_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_board.cpp)
target_link_libraries(obgw_common PUBLIC Threads::Threads)

obgw_add_test(common_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/common_test.cpp LIBS obgw_common)
