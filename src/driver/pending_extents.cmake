# Extents that a failed append grew and could not give back at once, by stored dataset.
add_library(ax_pending_extents STATIC ${CMAKE_CURRENT_LIST_DIR}/pending_extents.cpp)
target_include_directories(ax_pending_extents PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_pending_extents PUBLIC ax_hdf5 ax_object_keys)
