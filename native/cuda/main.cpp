// Module shell of zolvane.gpuops.  Loading the library runs the static op
// registrations of the zolvane_cuda library and links its CUDA code; the module
// itself is empty.  pybind11's module macro refuses to initialise under an
// interpreter other than the one the module was built for.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(gpuops, m) { static_cast<void>(m); }
