# The message table and the event reporter.
add_library(obgw_events STATIC
  ${CMAKE_CURRENT_LIST_DIR}/message_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_reporter.cpp)
# obgw_config may not be defined yet while the tree grows; the reporter only calls it virtually.
target_link_libraries(obgw_events PUBLIC obgw_eventlog $<TARGET_NAME_IF_EXISTS:obgw_config> obgw_common)

obgw_add_test(events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/message_table_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/event_reporter_test.cpp
  LIBS obgw_events)
