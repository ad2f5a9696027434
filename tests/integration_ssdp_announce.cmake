# The relayed media servers announced by SSDP on a LAN of network namespaces,
# seen by gssdp-discover on a "TV" (root needed; skipped without it).
add_test(NAME integration_ssdp_announce
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_ssdp_announce.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_ssdp_announce PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 120)
