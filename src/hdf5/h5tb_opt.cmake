# Table datasets: creation, appends, reads, writes and removal, with the direct Blosc2 chunk
# paths.
add_library(ax_h5tb_opt STATIC ${CMAKE_CURRENT_LIST_DIR}/H5TB-opt.cpp ${CMAKE_CURRENT_LIST_DIR}/table_removal.cpp)
target_include_directories(ax_h5tb_opt PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# The facts kept of open datasets and the positional reads of the direct paths serve tables too.
# Removals kept for their dataset are keyed as pending extents are, and become one.
target_link_libraries(ax_h5tb_opt PUBLIC ax_hdf5 ax_blosc2 ax_filters ax_unwritten ax_h5array_opt ax_chunk_writes
                      ax_object_keys ax_pending_extents)

# The helpers as a plain shared library beside the tests, which drive them through ctypes
# with the filters that toolbelt registers in the same process.
if(AX_BUILD_CTESTS)
  add_library(ax_h5tb_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/H5TB-opt.cpp ${CMAKE_CURRENT_LIST_DIR}/table_removal.cpp)
  target_include_directories(ax_h5tb_probe PRIVATE ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
  target_link_libraries(ax_h5tb_probe PRIVATE ax_hdf5 ax_blosc2 ax_filters ax_unwritten ax_h5array_opt ax_chunk_writes
                        ax_object_keys ax_pending_extents)
  set_target_properties(ax_h5tb_probe PROPERTIES OUTPUT_NAME "_h5tb_probe" PREFIX ""
                        BUILD_RPATH "${AX_BLOSC2_PKG}/lib")
endif()
if(AX_BUILD_CTESTS AND AX_INPLACE)
  add_custom_command(TARGET ax_h5tb_probe POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:ax_h5tb_probe> "${CMAKE_SOURCE_DIR}/tests/._h5tb_probe.so.tmp"
    COMMAND ${CMAKE_COMMAND} -E rename "${CMAKE_SOURCE_DIR}/tests/._h5tb_probe.so.tmp"
            "${CMAKE_SOURCE_DIR}/tests/_h5tb_probe.so")
endif()
