// Module-level imports as the interpreter performs them for `import x` and
// `from x import a, b`: through __import__, so that sys.modules, the finders
// and partially initialised modules behave as usual.
#pragma once

#include "runtime/common.h"

#include <initializer_list>

namespace rt {

// `import name` (absolute): binds the top-level package in `ns` and returns
// the module named.
nb::object import_module(nb::handle ns, const char *name);

// `from module import a, b, ...` (absolute): binds each name in `ns`.
void import_from(nb::handle ns, const char *module, std::initializer_list<const char *> names);

} // namespace rt

namespace rt {

// `name = factory("name", **kwargs)` for a type variable: the variable's
// __module__ names the defining module, as it would for a Python module
// (the factory would otherwise find the importing machinery's frame).
nb::object type_var(nb::handle ns, nb::handle factory, const char *name,
                    nb::handle kwargs = nb::handle());

} // namespace rt
