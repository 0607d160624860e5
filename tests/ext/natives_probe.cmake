# Test-only extension: binds toolbelt's native functions as the other modules do. Copied
# next to the Python tests, which import it as _natives_probe.
Python_add_library(_natives_probe MODULE WITH_SOABI ${CMAKE_CURRENT_LIST_DIR}/natives_probe.cpp)
target_link_libraries(_natives_probe PRIVATE ax_common ax_hdf5)
target_include_directories(_natives_probe PRIVATE "${CMAKE_SOURCE_DIR}/arborix")
if(AX_INPLACE)
  add_custom_command(TARGET _natives_probe POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:_natives_probe> "${CMAKE_SOURCE_DIR}/tests/.$<TARGET_FILE_NAME:_natives_probe>.tmp"
    COMMAND ${CMAKE_COMMAND} -E rename "${CMAKE_SOURCE_DIR}/tests/.$<TARGET_FILE_NAME:_natives_probe>.tmp"
            "${CMAKE_SOURCE_DIR}/tests/$<TARGET_FILE_NAME:_natives_probe>")
endif()
