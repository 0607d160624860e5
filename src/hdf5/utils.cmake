# Time packing, type builders, byte order, object and link utilities.
file(GLOB AX_UTILS_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/typebuild.cpp ${CMAKE_CURRENT_LIST_DIR}/objutils.cpp
     ${CMAKE_CURRENT_LIST_DIR}/objlists.cpp)
add_library(ax_utils STATIC ${AX_UTILS_SOURCES})
target_include_directories(ax_utils PUBLIC ${AX_HELPER_DIRS} ${CMAKE_SOURCE_DIR}/common)
# The listing utilities build interpreter objects: headers only, the module links the rest.
target_link_libraries(ax_utils PUBLIC ax_hdf5 Python::Module ax_process_locks)
if(AX_SANITIZE)
  # Not part of -fsanitize=undefined: catches time values converted without a range test.
  target_compile_options(ax_utils PRIVATE -fsanitize=float-cast-overflow)
endif()
