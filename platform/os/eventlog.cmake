# Event sinks: the systemd journal, the JSON files under the system root, and
# the console echo.
pkg_check_modules(OBGW_EVENTLOG_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
add_library(obgw_eventlog STATIC ${CMAKE_CURRENT_LIST_DIR}/event_log.cpp)
target_link_libraries(obgw_eventlog PUBLIC obgw_system_root PRIVATE obgw_common PkgConfig::OBGW_EVENTLOG_SYSTEMD)

obgw_add_test(eventlog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/event_log_test.cpp LIBS obgw_eventlog obgw_testsupport)
obgw_add_test(eventlog_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/event_log_concurrency_test.cpp
  LIBS obgw_eventlog LABELS concurrency)

# Event texts carry outside input and obgwctl reads the files back: with clang,
# a libFuzzer driver for the writer and the reader.
obgw_add_fuzzer(event_json_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/event_json_fuzz.cpp LIBS obgw_eventlog)
