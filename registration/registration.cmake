add_library(obgw_registration STATIC
  ${CMAKE_CURRENT_LIST_DIR}/machine_identity.cpp)

obgw_add_test(machine_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/machine_identity_test.cpp
              LIBS obgw_registration)
