# Array dataset helpers and the row readers of index arrays.
add_library(ax_h5array STATIC ${CMAKE_CURRENT_LIST_DIR}/H5ARRAY.cpp)
target_include_directories(ax_h5array PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# get_order and get_len_of_range come from the utilities family.
target_link_libraries(ax_h5array PUBLIC ax_hdf5 ax_utils ax_unwritten)
