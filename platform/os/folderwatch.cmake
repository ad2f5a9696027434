# Change notification for a folder that is read again only when it changed.
add_library(obgw_folder_watch STATIC ${CMAKE_CURRENT_LIST_DIR}/folder_watch.cpp)
