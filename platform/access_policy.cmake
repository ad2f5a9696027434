# The access policy: whether remote clients may connect, from the console's
# registry setting.
add_library(obgw_access_policy STATIC ${CMAKE_CURRENT_LIST_DIR}/access_policy.cpp)
target_link_libraries(obgw_access_policy PUBLIC obgw_registry)

obgw_add_test(access_policy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/access_policy_test.cpp
              LIBS obgw_access_policy)
