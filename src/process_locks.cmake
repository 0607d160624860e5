# The locks every module of the process shares (each object's lock, the HDF5 gate that forks
# wait on): one shared library, so that the process has one set of them. Installed beside the
# modules, in a folder that holds no Python module.
add_library(ax_process_locks SHARED ${CMAKE_CURRENT_LIST_DIR}/process_locks.cpp)
target_include_directories(ax_process_locks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ax_process_locks PRIVATE Threads::Threads)
set_target_properties(ax_process_locks PROPERTIES OUTPUT_NAME "axlocks")
install(TARGETS ax_process_locks LIBRARY DESTINATION arborix/_libs)
