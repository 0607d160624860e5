# What identifies a stored object (its file's number and its address), kept by identifier:
# what node locks are keyed by.
add_library(ax_object_keys STATIC ${CMAKE_CURRENT_LIST_DIR}/object_keys.cpp)
target_include_directories(ax_object_keys PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_object_keys PUBLIC ax_hdf5)
