# Atomic replacement of the files the system rewrites.
add_library(obgw_atomic_file STATIC ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp)

obgw_add_test(atomic_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/atomic_file_test.cpp LIBS obgw_atomic_file)
