// Serves the modules of the package from the one extension file. The table
// of modules is data (one row per module); a meta-path finder of our own
// answers for the names it lists and executes each module lazily, at its
// first import, with the interpreter's usual import semantics.
#pragma once

#include "runtime/common.h"

#include <cstddef>

namespace rt {

struct ModuleRow {
    const char *name;          // full dotted name
    bool package;              // has a submodule search path
    const char *doc;           // the module's documentation string
    void (*exec)(nb::handle ns); // fills the module namespace; nullptr: docstring only
};

// Gives the root's definition (as its init entry returns it) a creation step
// that sets the package's search path and installs the finder for `rows`
// before the module is published.
PyObject *with_package_create(PyObject *definition, const ModuleRow *rows, std::size_t count);

// Runs the package root's body in `root` (the first row) and installs the
// finder for the other rows, once per process.
void exec_package_root(nb::handle root, const ModuleRow *rows, std::size_t count);

} // namespace rt
