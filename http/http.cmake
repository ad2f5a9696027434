# The HTTP connection: its start (hello test, TLS), request reading, dispatch, response writing,
# access log.
add_library(obgw_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/access_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response_writer.cpp)
target_link_libraries(obgw_http PUBLIC obgw_tls obgw_net obgw_uri obgw_events obgw_eventlog
                      obgw_config obgw_common)

obgw_add_test(message_framing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/message_framing_test.cpp LIBS obgw_http)
obgw_add_test(client_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/client_stream_test.cpp LIBS obgw_http obgw_testsupport)
obgw_add_test(request_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/request_reader_test.cpp LIBS obgw_http obgw_testsupport)
obgw_add_test(response_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/response_writer_test.cpp LIBS obgw_http)
obgw_add_test(http_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_connection_test.cpp LIBS obgw_http obgw_testsupport)
# Drives serve() with tests/http_tls_client.py (Python's ssl module) on loopback.
obgw_add_test(http_serve_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_serve_test.cpp LIBS obgw_http obgw_testsupport)

# The request head is outside input: a libFuzzer driver (clang builds).
obgw_add_fuzzer(request_head_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/request_head_fuzz.cpp LIBS obgw_http)
obgw_add_fuzzer(tls_hello_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/tls_hello_fuzz.cpp LIBS obgw_http)
