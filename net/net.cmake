add_library(obgw_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/socket_stream.cpp)
target_link_libraries(obgw_net PUBLIC Threads::Threads)

obgw_add_test(socket_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_stream_test.cpp LIBS obgw_net)
