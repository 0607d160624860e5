# HDF5 filters 32001 (c-blosc 1.x) and 32026 (C-Blosc2). blosc.h and blosc2.h clash, so
# each adapter is its own file and their headers include neither.
# What both share (error records, registration, set-local reads, decoded chunk length) is in
# filters.cpp.
add_library(ax_filters STATIC ${CMAKE_CURRENT_LIST_DIR}/blosc_filter.cpp ${CMAKE_CURRENT_LIST_DIR}/blosc2_filter.cpp
            ${CMAKE_CURRENT_LIST_DIR}/filters.cpp)
target_include_directories(ax_filters PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_filters PUBLIC ax_hdf5 ax_blosc2 ${BLOSC_LIB})
