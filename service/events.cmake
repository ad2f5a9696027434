# The message table and the event reporter.
add_library(obgw_events STATIC
  ${CMAKE_CURRENT_LIST_DIR}/message_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_throttle.cpp)
target_link_libraries(obgw_events PUBLIC obgw_eventlog obgw_config obgw_common)

obgw_add_test(events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/message_table_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/event_reporter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/event_throttle_test.cpp
  LIBS obgw_events obgw_testsupport)
