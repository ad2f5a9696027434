add_library(obgw_system_root STATIC ${CMAKE_CURRENT_LIST_DIR}/system_root.cpp)
