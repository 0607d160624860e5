# Files cut short or overwritten by another process under this one's reads.
add_library(ax_file_changes STATIC ${CMAKE_CURRENT_LIST_DIR}/file_changes.cpp)
target_include_directories(ax_file_changes PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_file_changes PUBLIC ax_hdf5 ax_tracked_driver ax_dataset_facts)
