# The folders include each other one way only: scripts/include-graph fails on
# a loop and names the includes that close it.
add_test(NAME include_graph COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/include-graph)
set_tests_properties(include_graph PROPERTIES LABELS layout)
