# The direct reads of stored chunks: the positional reads of the stored bytes and the
# reading of one chunk, decoded here rather than through HDF5's pipeline.
add_library(ax_direct_reads STATIC ${CMAKE_CURRENT_LIST_DIR}/file_reads.cpp ${CMAKE_CURRENT_LIST_DIR}/direct_chunk.cpp)
target_include_directories(ax_direct_reads PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# The chunk and metalayer checks come from the Blosc2 filter; the facts kept of open datasets
# say what a direct read needs.
target_link_libraries(ax_direct_reads PUBLIC ax_hdf5 ax_blosc2 ax_filters ax_dataset_facts)
