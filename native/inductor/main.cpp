// Module shell of zolvane.opstubs.  Loading the library runs the static op
// registrations of the zolvane_inductor library; the module itself is empty.
// pybind11's module macro refuses to initialise under an interpreter other than
// the one the module was built for ("Python version mismatch: ...").
#include <pybind11/pybind11.h>

PYBIND11_MODULE(opstubs, m) { static_cast<void>(m); }
