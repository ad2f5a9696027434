# Registration database and machine identity.
add_library(obgw_registration STATIC
  ${CMAKE_CURRENT_LIST_DIR}/machine_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/obpsdb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_path.cpp)
target_link_libraries(obgw_registration PUBLIC obgw_lock_file obgw_system_root obgw_config OpenSSL::Crypto PRIVATE obgw_atomic_file)

obgw_add_test(machine_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/machine_identity_test.cpp
              LIBS obgw_registration)
obgw_add_test(profile_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/profile_file_test.cpp
              LIBS obgw_registration)
obgw_add_test(obpsdb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/obpsdb_test.cpp
              LIBS obgw_registration obgw_testsupport)
obgw_add_test(obpsdb_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/obpsdb_concurrency_test.cpp
              LIBS obgw_registration obgw_testsupport LABELS concurrency)
obgw_add_fuzzer(profile_file_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/profile_file_fuzz.cpp LIBS obgw_registration)
