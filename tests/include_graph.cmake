# The folders include each other one way only, and so do the units (x.h with
# x.cpp) of one folder: scripts/include-graph fails on a loop and names the
# includes that close it. include_graph_check tries it on small trees.
add_test(NAME include_graph COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/include-graph)
add_test(NAME include_graph_check COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/include_graph_test.py)
set_tests_properties(include_graph include_graph_check PROPERTIES LABELS layout)
