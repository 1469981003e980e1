/*
 * Performs Python imports from C++ through the C API's import call at level 0 (absolute), then
 * binds the results in the caller's namespace. That namespace also serves as the import's globals.
 * Names are bound one at a time, so those bound before a failure stay bound.
 */
#include "runtime/imports.h"

#include <string_view>

namespace rt {

nb::object import_module(nb::handle ns, const char *name) {
    nb::str full(name);
    // With no fromlist, importing "a.b.c" returns package a, not the leaf module.
    nb::object top = check(PyImport_ImportModuleLevelObject(full.ptr(), ns.ptr(), Py_None,
                                                            nullptr, 0));
    std::string_view dotted(name);
    std::size_t dot = dotted.find('.');
    nb::str top_name(name, dot == std::string_view::npos ? dotted.size() : dot);
    setitem(ns, top_name, top);
    if (dot == std::string_view::npos)
        return top;
    // The leaf of a dotted name has to come from sys.modules, keyed by its full name.
    return getitem(nb::handle(PyImport_GetModuleDict()), full);
}

void import_from(nb::handle ns, const char *module, std::initializer_list<const char *> names) {
    nb::str modname(module);
    nb::list fromlist;
    for (const char *n : names)
        fromlist.append(nb::str(n));
    // A non-empty fromlist makes this return the leaf module, and lets a package import listed
    // submodules.
    nb::object mod = check(PyImport_ImportModuleLevelObject(modname.ptr(), ns.ptr(), Py_None,
                                                            fromlist.ptr(), 0));
    for (const char *n : names) {
        nb::str attr(n);
        PyObject *value = optional_attr(mod, attr).release().ptr();
        if (!value) {
            // A submodule imported by the fromlist but not bound on its parent.
            nb::str sub = fmt({modname, ".", attr});
            value = PyDict_GetItemWithError(PyImport_GetModuleDict(), sub.ptr());
            if (value) {
                // The dictionary lookup lends its reference; taking one here matches the attribute
                // path, so the steal below is balanced.
                Py_INCREF(value);
            } else {
                // Null without a pending error just means the key is absent.
                if (PyErr_Occurred())
                    raise_current();
                nb::object file = nb::steal(PyObject_GetAttrString(mod.ptr(), "__file__"));
                if (!file.is_valid()) {
                    PyErr_Clear();
                    file = nb::str("unknown location");
                }
                nb::str msg = fmt({"cannot import name '", attr, "' from '", modname, "' (",
                                   file, ")"});
                nb::object exc = call(nb::handle(PyExc_ImportError), msg);
                nb::setattr(exc, id<"name">(), modname);
                PyErr_SetObject(PyExc_ImportError, exc.ptr());
                raise_current();
            }
        }
        setitem(ns, attr, nb::steal(value));
    }
}

} // namespace rt

namespace rt {

nb::object type_var(nb::handle ns, nb::handle factory, const char *name, nb::handle kwargs) {
    nb::object args = nb::make_tuple(nb::str(name));
    // An invalid kwargs handle, the default, becomes null: no keyword arguments.
    nb::object tv = check(PyObject_Call(factory.ptr(), args.ptr(),
                                        kwargs.is_valid() ? kwargs.ptr() : nullptr));
    nb::setattr(tv, id<"__module__">(), getitem(ns, id<"__name__">()));
    setitem(ns, nb::str(name), tv);
    return tv;
}

} // namespace rt
