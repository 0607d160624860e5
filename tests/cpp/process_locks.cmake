# The locks the modules share: nesting, refusal, fair and timed waits, cycles, and what a fork
# leaves the child.
ax_gtest(process_locks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_locks_test.cpp LIBS ax_process_locks)
