# Storage helpers whose faults a Python caller would not see (undefined conversions,
# reads past a buffer): run under the sanitizers.
ax_gtest(helpers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp
         LIBS ax_utils ax_h5attr ax_h5array)
