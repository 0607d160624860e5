# Attribute helpers: numeric, string and variable-length string attributes.
add_library(ax_h5attr STATIC ${CMAKE_CURRENT_LIST_DIR}/H5ATTR.cpp)
target_include_directories(ax_h5attr PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_h5attr PUBLIC ax_hdf5 ax_tracked_driver)
