add_test(NAME integration_events
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_events.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_events PROPERTIES LABELS integration)
