add_library(obgw_sessions STATIC ${CMAKE_CURRENT_LIST_DIR}/session_table.cpp)
target_link_libraries(obgw_sessions PUBLIC obgw_common PRIVATE obgw_random)

obgw_add_test(session_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_table_test.cpp
              LIBS obgw_sessions)
obgw_add_test(session_table_concurrency_test
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/session_table_concurrency_test.cpp
              LIBS obgw_sessions LABELS concurrency)
