# The presence client against Debian's ejabberd (mod_sic, PEP), started by the
# tests themselves (tests/integration/ejabberd_fixture.py), to show that it
# depends on no one server: the presence library's own tests, and the real
# gateway signing in and answering an address request from obgw-client.
# Skipped where ejabberd cannot run.
add_test(NAME integration_presence_xmpp_ejabberd COMMAND xmpp_presence_test)
# Twelve servers, each started and given two accounts: about a minute, more on a busy machine.
set_tests_properties(integration_presence_xmpp_ejabberd PROPERTIES LABELS integration TIMEOUT 600
                     ENVIRONMENT "OBGW_SOURCE_DIR=${CMAKE_SOURCE_DIR};OBGW_XMPP_SERVER=ejabberd"
                     SKIP_REGULAR_EXPRESSION "ejabberd cannot run here")
add_test(NAME integration_presence_ejabberd
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_presence_ejabberd.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_presence_ejabberd PROPERTIES LABELS integration TIMEOUT 300 SKIP_RETURN_CODE 77)
