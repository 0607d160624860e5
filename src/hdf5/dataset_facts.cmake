# What reads keep of open datasets (their file, their fill, what a direct read needs), kept
# by dataset identifier until each closes.
add_library(ax_dataset_facts STATIC ${CMAKE_CURRENT_LIST_DIR}/dataset_facts.cpp)
target_include_directories(ax_dataset_facts PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# unfiltered_chunk_bytes lives with the utilities, which may land after this family.
target_link_libraries(ax_dataset_facts PUBLIC ax_hdf5 ax_blosc2 ax_tracked_driver $<TARGET_NAME_IF_EXISTS:ax_utils>)
