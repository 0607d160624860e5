# Files changed under this process's reads, and the guarded reads of file mappings: one shared
# library, so that every module of the process sees the same marks and the process has one
# bus-error handler. Installed beside the modules, in a folder that holds no Python module.
add_library(ax_file_changes SHARED ${CMAKE_CURRENT_LIST_DIR}/file_changes.cpp ${CMAKE_CURRENT_LIST_DIR}/fault_guard.cpp)
target_include_directories(ax_file_changes PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_file_changes PUBLIC ax_hdf5)
set_target_properties(ax_file_changes PROPERTIES OUTPUT_NAME "axchanges")
install(TARGETS ax_file_changes LIBRARY DESTINATION arborix/_libs)
