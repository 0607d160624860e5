# Guarded reads of a mapping whose file is cut short, and the bus-error handler chain.
ax_gtest(fault_guard_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault_guard_test.cpp LIBS ax_file_changes)
