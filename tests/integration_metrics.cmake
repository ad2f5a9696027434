# obgwctl metrics against the real obgw: promtool accepts the text, its
# counters follow one login, three relayed requests and one refusal, and it
# holds no client address.
add_test(NAME integration_metrics
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_metrics.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_metrics PROPERTIES LABELS integration TIMEOUT 300)
