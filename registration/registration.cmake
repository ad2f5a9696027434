add_library(obgw_registration STATIC
  ${CMAKE_CURRENT_LIST_DIR}/machine_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_file.cpp)

obgw_add_test(machine_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/machine_identity_test.cpp
              LIBS obgw_registration)
obgw_add_test(profile_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/profile_file_test.cpp
              LIBS obgw_registration)
