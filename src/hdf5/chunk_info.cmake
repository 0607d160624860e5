# Where a stored chunk lies, found through HDF5's lookup of it rather than a walk of its index.
add_library(ax_chunk_info STATIC ${CMAKE_CURRENT_LIST_DIR}/chunk_info.cpp)
target_include_directories(ax_chunk_info PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_chunk_info PUBLIC ax_hdf5 ax_tracked_driver ax_dataset_facts)
