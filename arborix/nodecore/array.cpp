// Methods of Array.
#include "nodecore.hpp"

namespace nodecore {

PyMethodDef array_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace nodecore
