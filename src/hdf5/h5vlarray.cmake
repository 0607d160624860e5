# Helpers for datasets of variable-length rows.
add_library(ax_h5vlarray STATIC ${CMAKE_CURRENT_LIST_DIR}/H5VLARRAY.cpp)
target_include_directories(ax_h5vlarray PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# get_order comes from the utilities family (declared after this file, hence the expression).
target_link_libraries(ax_h5vlarray PUBLIC ax_hdf5 $<TARGET_NAME_IF_EXISTS:ax_utils>)
