# What a read delivers for the elements a dataset never had written.
add_library(ax_unwritten STATIC ${CMAKE_CURRENT_LIST_DIR}/unwritten.cpp)
target_include_directories(ax_unwritten PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_unwritten PUBLIC ax_hdf5 ax_file_changes ax_dataset_facts ax_object_keys)
