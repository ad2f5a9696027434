add_library(obgw_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/socket_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_thread.cpp)
target_link_libraries(obgw_net PUBLIC obgw_common Threads::Threads)

obgw_add_test(socket_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/socket_stream_test.cpp LIBS obgw_net)
obgw_add_test(worker_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/worker_thread_test.cpp LIBS obgw_net)
obgw_add_test(worker_thread_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/worker_thread_concurrency_test.cpp LIBS obgw_net LABELS concurrency)
# Test discovery flattens a list-valued LABELS ("LABELS unit concurrency") and
# loses "concurrency"; set both again once ctest has loaded the discovered tests.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/worker_thread_concurrency_labels.cmake
     "set_tests_properties(\${worker_thread_concurrency_test_TESTS} PROPERTIES LABELS \"unit;concurrency\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_CURRENT_BINARY_DIR}/worker_thread_concurrency_labels.cmake)
