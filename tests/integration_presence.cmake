# The presence library against a real Prosody that the test starts itself
# (tests/integration/prosody_fixture.py): sign-in, external address, provider
# registration, the published record, address requests from a second client,
# the sign-in failures and the session end reasons. Skipped where Prosody
# cannot run.
add_executable(xmpp_presence_test ${CMAKE_SOURCE_DIR}/platform/presence/tests/xmpp_presence_test.cpp)
target_link_libraries(xmpp_presence_test PRIVATE obgw_presence_xmpp obgw_presence_ask PkgConfig::LIBSTROPHE
                      GTest::gtest GTest::gtest_main Threads::Threads)
set_target_properties(xmpp_presence_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME integration_presence_xmpp COMMAND xmpp_presence_test)
set_tests_properties(integration_presence_xmpp PROPERTIES LABELS integration TIMEOUT 300
                     ENVIRONMENT "OBGW_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                     SKIP_REGULAR_EXPRESSION "Prosody cannot run here")
