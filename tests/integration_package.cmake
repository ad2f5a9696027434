# Builds the Debian package and installs it into this machine (root only;
# it skips otherwise, and in a sanitizer build).
add_test(NAME integration_package
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_package.py --build ${CMAKE_BINARY_DIR}
                 --sanitized ${OBGW_SANITIZE})
set_tests_properties(integration_package PROPERTIES LABELS integration RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
