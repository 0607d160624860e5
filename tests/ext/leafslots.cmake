# _leafslots: derives from nodecore's Node, Leaf and Array by name, instance size and
# published table, as rowengine, rankseek and tether do.
ax_test_module(_leafslots SOURCES ${CMAKE_CURRENT_LIST_DIR}/leafslots.cpp LIBS ax_hdf5)
