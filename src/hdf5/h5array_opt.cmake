# Hyperslab reads with the direct B2ND path for Blosc2 chunks: the windows of a read; the
# positional reads of the stored bytes and the reading of one chunk are the direct reads'.
add_library(ax_h5array_opt STATIC ${CMAKE_CURRENT_LIST_DIR}/H5ARRAY-opt.cpp)
target_include_directories(ax_h5array_opt PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# get_len_of_range lives with the utilities, which may land after this family.
# The chunk and metalayer checks come from the Blosc2 filter.
target_link_libraries(ax_h5array_opt PUBLIC ax_hdf5 ax_blosc2 ax_filters ax_direct_reads ax_unwritten
                      ax_dataset_facts $<TARGET_NAME_IF_EXISTS:ax_utils>)
