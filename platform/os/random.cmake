add_library(obgw_random STATIC ${CMAKE_CURRENT_LIST_DIR}/random.cpp)

obgw_add_test(random_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/random_test.cpp LIBS obgw_random)
