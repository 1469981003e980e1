// The package root: the interpreter's entry point for the extension file.
// Its body holds nothing but the documentation string; executing it installs
// the finder that serves the other modules from this file.
#include "kest_plugin/modules.h"
#include "runtime/coroutine.h"
#include "runtime/function.h"

#include "runtime/module_finder.h"

// nanobind makes the module definition; the entry the interpreter calls adds
// the root's creation step to it.
#define PyInit_kest_plugin kest_plugin_definition
NB_MODULE(kest_plugin, m) {
    rt::init_function_type();
    rt::init_coroutine_type();
    rt::exec_package_root(m, kest_plugin::modules, kest_plugin::module_count);
}
#undef PyInit_kest_plugin

extern "C" NB_EXPORT PyObject *PyInit_kest_plugin(void) {
    return rt::with_package_create(kest_plugin_definition(), kest_plugin::modules,
                                   kest_plugin::module_count);
}
