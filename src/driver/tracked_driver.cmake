# The file driver every file of the package is opened with (HDF5's driver underneath, each
# write that fails recorded): one shared library, so that the process registers its driver
# classes once and every module finds the same files in it. Installed beside the modules.
add_library(ax_tracked_driver SHARED ${CMAKE_CURRENT_LIST_DIR}/tracked_driver.cpp
            ${CMAKE_CURRENT_LIST_DIR}/inherited_files.cpp ${CMAKE_CURRENT_LIST_DIR}/heap_collections.cpp
            ${CMAKE_CURRENT_LIST_DIR}/heap_ids.cpp ${CMAKE_CURRENT_LIST_DIR}/dropped_bytes.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kept_bytes.cpp)
target_include_directories(ax_tracked_driver PUBLIC ${AX_HELPER_DIRS}
                           PRIVATE ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(ax_tracked_driver PUBLIC ax_hdf5 PRIVATE Threads::Threads)
set_target_properties(ax_tracked_driver PROPERTIES OUTPUT_NAME "axdriver")
install(TARGETS ax_tracked_driver LIBRARY DESTINATION arborix/_libs)
