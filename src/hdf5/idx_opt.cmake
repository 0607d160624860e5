# Sorted search of the column indexes, one pair of functions per element type.
add_library(ax_idx_opt STATIC ${CMAKE_CURRENT_LIST_DIR}/idx-opt.cpp)
target_include_directories(ax_idx_opt PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
