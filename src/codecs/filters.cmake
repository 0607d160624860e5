# HDF5 filters 32001 (c-blosc 1.x) and 32026 (C-Blosc2). blosc.h and blosc2.h clash, so
# each adapter has files of its own and their headers include neither. Each adapter is one
# file a concept. Blosc: its callbacks, its thread pool and count, chunks coded by the pool's
# threads, and the block sizes Blosc picks. Blosc2: its callbacks, frame writing, kept encoding
# contexts and frame templates, frame reading, frame and chunk checks, block decoding, kept
# decoding contexts and block geometry.
# What both share (error records, registration, set-local reads, decoded chunk length) is in
# filters.cpp.
add_library(ax_filters STATIC ${CMAKE_CURRENT_LIST_DIR}/blosc_filter.cpp ${CMAKE_CURRENT_LIST_DIR}/blosc_pool.cpp
            ${CMAKE_CURRENT_LIST_DIR}/blosc_parallel.cpp ${CMAKE_CURRENT_LIST_DIR}/blosc_blocksize.cpp
            ${CMAKE_CURRENT_LIST_DIR}/blosc2_filter.cpp
            ${CMAKE_CURRENT_LIST_DIR}/blosc2_frame_write.cpp ${CMAKE_CURRENT_LIST_DIR}/blosc2_frame_kit.cpp
            ${CMAKE_CURRENT_LIST_DIR}/blosc2_frame_read.cpp
            ${CMAKE_CURRENT_LIST_DIR}/blosc2_frame_checks.cpp ${CMAKE_CURRENT_LIST_DIR}/blosc2_block_decode.cpp
            ${CMAKE_CURRENT_LIST_DIR}/blosc2_scratch.cpp ${CMAKE_CURRENT_LIST_DIR}/blosc2_geometry.cpp
            ${CMAKE_CURRENT_LIST_DIR}/filters.cpp)
target_include_directories(ax_filters PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_filters PUBLIC ax_hdf5 ax_blosc2 ${BLOSC_LIB} ax_process_locks Threads::Threads)
