# The presence client: keeps the gateway signed in to the presence service and
# answers address requests. The library client and the service come in through
# interfaces (a factory and PresenceHost), so this links neither.
add_library(obgw_presence_client STATIC ${CMAKE_CURRENT_LIST_DIR}/presence_client.cpp)
target_link_libraries(obgw_presence_client PUBLIC obgw_presence_library obgw_address_record obgw_access_policy
                      obgw_events obgw_common Threads::Threads)

obgw_add_test(presence_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/presence_client_test.cpp
              LIBS obgw_presence_client obgw_config obgw_testsupport LABELS concurrency)
