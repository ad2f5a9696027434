add_test(NAME integration_registry
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_registry.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_registry PROPERTIES LABELS integration)
