# Dataset makers: arrays, chunked arrays and arrays of variable-length rows, with the
# compression pipeline. An object library, so every maker is in each module that links it,
# whether or not that module's own code calls it.
add_library(ax_makers OBJECT ${CMAKE_CURRENT_LIST_DIR}/makers.cpp)
target_include_directories(ax_makers PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_makers PUBLIC ax_hdf5 ax_filters ax_tracked_driver)
