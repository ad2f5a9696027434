# The reference remote client: TLS to the gateway, login, device list, relayed GETs; for `serve`, the links in
# the media servers' answers rewritten and their descriptions and Browse answers read (expat).
find_package(EXPAT REQUIRED)
add_library(obgw_client_core STATIC ${CMAKE_CURRENT_LIST_DIR}/obgw_client/gateway_client.cpp
            ${CMAKE_CURRENT_LIST_DIR}/obgw_client/client_support.cpp
            ${CMAKE_CURRENT_LIST_DIR}/obgw_client/url_rewrite.cpp
            ${CMAKE_CURRENT_LIST_DIR}/obgw_client/media_catalog.cpp)
target_link_libraries(obgw_client_core PUBLIC obgw_common OpenSSL::SSL OpenSSL::Crypto PRIVATE obgw_atomic_file
                      EXPAT::EXPAT)

# Finding the gateway through the presence service (obgw-client --presence FILE locate).
add_library(obgw_client_locate STATIC ${CMAKE_CURRENT_LIST_DIR}/obgw_client/presence_locate.cpp)
target_link_libraries(obgw_client_locate PUBLIC obgw_presence_ask obgw_address_record)

# The local proxy of obgw-client serve: one session, a pool of connections.
add_library(obgw_client_serve STATIC ${CMAKE_CURRENT_LIST_DIR}/obgw_client/session_pool.cpp
            ${CMAKE_CURRENT_LIST_DIR}/obgw_client/serve.cpp
            ${CMAKE_CURRENT_LIST_DIR}/obgw_client/ssdp_announce.cpp)
target_link_libraries(obgw_client_serve PUBLIC obgw_client_core Threads::Threads PRIVATE obgw_atomic_file
                      EXPAT::EXPAT)

add_executable(obgw-client ${CMAKE_CURRENT_LIST_DIR}/obgw_client/main.cpp)
target_link_libraries(obgw-client PRIVATE obgw_client_core obgw_client_locate obgw_client_serve)

obgw_add_test(obgw_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/obgw_client_test.cpp
              LIBS obgw_client_core)
obgw_add_test(obgw_serve_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/serve_text_test.cpp
              LIBS obgw_client_core)
obgw_add_test(obgw_client_locate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/presence_locate_test.cpp
              LIBS obgw_client_locate)

# The address opened from the presence record is outside input: a libFuzzer driver (clang builds).
obgw_add_fuzzer(gateway_url_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/obgw_client/fuzz/gateway_url_fuzz.cpp
                LIBS obgw_client_locate obgw_common)

# The media servers' answers that `serve` rewrites and reads are outside input too.
obgw_add_fuzzer(serve_text_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/obgw_client/fuzz/serve_text_fuzz.cpp
                LIBS obgw_client_core)

obgw_add_test(obgw_serve_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/serve_test.cpp
              LIBS obgw_client_serve)

# SSDP announcing of the relayed servers: messages, descriptions, and the announcer itself on loopback.
obgw_add_test(obgw_ssdp_announce_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/ssdp_announce_test.cpp
              LIBS obgw_client_serve)
# Announces given devices until SIGTERM, for the network test (tests/integration/test_ssdp_announce.py).
add_executable(ssdp_announce_tool ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/ssdp_announce_tool.cpp)
target_link_libraries(ssdp_announce_tool PRIVATE obgw_client_serve)
set_target_properties(ssdp_announce_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The datagrams and descriptions SSDP announcing reads are outside input as well.
obgw_add_fuzzer(ssdp_announce_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/obgw_client/fuzz/ssdp_announce_fuzz.cpp
                LIBS obgw_client_serve)
