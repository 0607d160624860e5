// Methods of VLArray.
#include "nodecore.hpp"

namespace nodecore {

PyMethodDef vlarray_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace nodecore
