# The real obgw with configuration values that do not fit: each reported once
# at the start (event 6003), the default used (the default port 59392, not one
# the system chooses). Runs in a network namespace of its own where it can, for
# that port; skipped (77) where it cannot and the port is taken.
add_test(NAME integration_invalid_settings
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_invalid_settings.py
                 --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_invalid_settings PROPERTIES LABELS integration SKIP_RETURN_CODE 77)
