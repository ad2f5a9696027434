# The benchmarks' load client (not a test): TLS connections driven from a few
# threads, with obgw's login when given credentials.
add_executable(load_client ${CMAKE_CURRENT_LIST_DIR}/load_client.cpp)
target_link_libraries(load_client PRIVATE obgw_client_core Threads::Threads)
set_target_properties(load_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
