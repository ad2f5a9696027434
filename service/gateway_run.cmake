# The gateway run's settings, probes and power events, with scripted router and
# firewall objects.
obgw_add_test(gateway_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/gateway_run_test.cpp LIBS obgw_service obgw_testsupport)
