# Every fuzz driver briefly (10 s each), built with clang by scripts/fuzz in a
# folder of its own below this build; skipped (exit 77) where clang or
# libFuzzer is missing. `ctest -LE fuzz` leaves it out.
add_test(NAME fuzz_drivers COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz 10)
set_tests_properties(fuzz_drivers PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 1800
                     ENVIRONMENT "OBGW_FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/fuzz;OBGW_FUZZ_JOBS=2")
