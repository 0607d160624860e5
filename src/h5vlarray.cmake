# Helpers for datasets of variable-length rows.
add_library(ax_h5vlarray STATIC ${CMAKE_CURRENT_LIST_DIR}/H5VLARRAY.cpp)
target_include_directories(ax_h5vlarray PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/common)
# get_order lives in the utilities family, which may be declared after this file.
target_link_libraries(ax_h5vlarray PUBLIC ax_hdf5 $<TARGET_NAME_IF_EXISTS:ax_utils>)
