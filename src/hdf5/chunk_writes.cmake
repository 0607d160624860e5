# Direct chunk writes that leave the chunk recorded with the filter mask they give.
add_library(ax_chunk_writes STATIC ${CMAKE_CURRENT_LIST_DIR}/chunk_writes.cpp)
target_include_directories(ax_chunk_writes PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_chunk_writes PUBLIC ax_hdf5 ax_chunk_info)
