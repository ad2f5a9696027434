add_library(obgw_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/socket_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_thread.cpp)
target_link_libraries(obgw_net PUBLIC obgw_common Threads::Threads)

obgw_add_test(socket_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_stream_test.cpp LIBS obgw_net)
obgw_add_test(worker_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/worker_thread_test.cpp LIBS obgw_net)
obgw_add_test(worker_thread_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/worker_thread_concurrency_test.cpp LIBS obgw_net LABELS concurrency)
obgw_add_test(socket_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_address_test.cpp LIBS obgw_net)
