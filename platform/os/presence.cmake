# The presence library: its interface (with the helpers every implementation
# shares) and our implementation of it as an XMPP client on libstrophe.
pkg_check_modules(LIBSTROPHE REQUIRED IMPORTED_TARGET GLOBAL libstrophe)

add_library(obgw_presence_library STATIC ${CMAKE_CURRENT_LIST_DIR}/../presence_library.cpp)

add_library(obgw_presence_xmpp STATIC ${CMAKE_CURRENT_LIST_DIR}/xmpp_presence.cpp)
target_link_libraries(obgw_presence_xmpp PUBLIC obgw_presence_library PRIVATE PkgConfig::LIBSTROPHE Threads::Threads)


obgw_add_test(presence_library_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/presence_library_test.cpp
              LIBS obgw_presence_library)
