# The real obgw and obgwctl on a small tmpfs system root that fills up: whole
# event lines and the count of the lost ones, `client add` / `remove` and
# `reg set` that say the disk is full and change nothing. Needs root to mount
# (skipped otherwise).
add_test(NAME integration_full_disk
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_full_disk.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_full_disk PROPERTIES LABELS integration TIMEOUT 300)
