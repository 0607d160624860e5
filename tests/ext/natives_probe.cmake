# _natives_probe: binds toolbelt's native functions as the other modules do.
ax_test_module(_natives_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/natives_probe.cpp LIBS ax_hdf5)
