#include "runtime/module_finder.h"
#include "runtime/class_builder.h"

#include <iterator>
#include <string_view>

namespace rt {
namespace {

const ModuleRow *table = nullptr;
std::size_t table_size = 0;
// Kept for the life of the process: plain pointers, since static handles
// would be released after the interpreter has gone.
PyObject *finder = nullptr;   // the installed instance
PyObject *location = nullptr; // the extension file's path

const ModuleRow *row_for(nb::handle name) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    std::string_view wanted(text, (std::size_t) size);
    for (std::size_t i = 0; i < table_size; ++i)
        if (wanted == table[i].name)
            return &table[i];
    return nullptr;
}

// Submodule search path of a package: a path inside the extension file,
// which no path-based finder can ever take for a folder of its own.
nb::list search_path(const ModuleRow &row) {
    std::string_view name(row.name);
    std::string suffix;
    if (std::size_t dot = name.find('.'); dot != std::string_view::npos) {
        suffix.assign(name.substr(dot));
        for (char &c : suffix)
            if (c == '.')
                c = '/';
    }
    nb::list path;
    path.append(fmt({nb::handle(location), nb::str(suffix.c_str())}));
    return path;
}

nb::object find_spec(Call &c) {
    const ModuleRow *row = row_for(c[1]);
    if (!row || row == &table[0])
        return nb::none();
    nb::object machinery = nb::module_::import_("importlib.machinery");
    nb::dict kw;
    kw["origin"] = nb::handle(location);
    kw["is_package"] = nb::bool_(row->package);
    nb::object spec = nb::getattr(machinery, id<"ModuleSpec">())(c[1], c[0], **kw);
    nb::setattr(spec, id<"has_location">(), Py_True);
    if (row->package)
        nb::setattr(spec, id<"submodule_search_locations">(), search_path(*row));
    return spec;
}

nb::object create_module(Call &) { return nb::none(); }

// As exec() gives a module's body the builtins it runs with.
void give_builtins(nb::handle ns) {
    if (!PyDict_Contains(ns.ptr(), id<"__builtins__">().ptr()))
        setitem(ns, id<"__builtins__">(), nb::borrow(PyEval_GetBuiltins()));
}

// For pkgutil (and so pydoc): what a folder of the package would list, in
// the order of its sorted file names.
nb::object iter_modules(Call &c) {
    nb::object where = nb::getattr(c[0], id<"path">());
    nb::list found;
    for (std::size_t i = 0; i < table_size; ++i) {
        if (!table[i].package || !compare(search_path(table[i])[0], where, Py_EQ))
            continue;
        std::string_view package(table[i].name);
        for (std::size_t j = 0; j < table_size; ++j) {
            std::string_view name(table[j].name);
            if (name.size() <= package.size() + 1 || name.substr(0, package.size()) != package ||
                name[package.size()] != '.' || name.find('.', package.size() + 1) != std::string_view::npos)
                continue;
            nb::str child(name.data() + package.size() + 1, name.size() - package.size() - 1);
            found.append(nb::make_tuple(fmt({c[1], child}), nb::bool_(table[j].package)));
        }
    }
    check(PyList_Sort(found.ptr()));
    return nb::steal(PyObject_GetIter(found.ptr()));
}

nb::object exec_module(Call &c) {
    nb::handle module = c[1];
    nb::object name = nb::getattr(nb::getattr(module, id<"__spec__">()), id<"name">());
    const ModuleRow *row = row_for(name);
    if (!row)
        raise(PyExc_ImportError, fmt({"no native module named ", name}));
    nb::object ns = nb::getattr(module, id<"__dict__">());
    give_builtins(ns);
    setitem(ns, id<"__doc__">(), row->doc ? nb::object(nb::str(row->doc)) : nb::none());
    if (row->exec)
        row->exec(ns);
    return nb::none();
}

nb::object make_finder() {
    nb::dict globals;
    globals["__name__"] = "kest_plugin";
    ClassBuilder cls(globals, "NativeModuleFinder", {}, "Finds and loads the modules of kest_plugin from the extension file.");
    cls.def({.name = "find_spec",
             .doc = "Return how to load a module of this package, or None.",
             .params = {arg("self"), arg("fullname"), defaulted("path", Py_None),
                        defaulted("target", Py_None)},
             .body = find_spec},
            {});
    cls.def({.name = "iter_modules",
             .doc = "Yield the name and package kind of each module under this finder's path.",
             .params = {arg("self"), defaulted("prefix", nb::str(""))},
             .body = iter_modules});
    cls.def({.name = "create_module",
             .doc = "Use the default module creation.",
             .params = {arg("self"), arg("spec")},
             .body = create_module});
    cls.def({.name = "exec_module",
             .doc = "Run the module's body in its namespace.",
             .params = {arg("self"), arg("module")},
             .body = exec_module});
    return call(cls.finish());
}

// Path hook for the package's folders (the extension file's path and the
// packages' paths inside it): what pkgutil, and so pydoc, asks to list a
// package's modules. A path of ours gets a finder that knows it.
PyObject *path_hook(PyObject *, PyObject *path) {
    try {
        if (finder && location && PyUnicode_Check(path)) {
            for (std::size_t i = 0; i < table_size; ++i) {
                if (table[i].package && compare(search_path(table[i])[0], path, Py_EQ)) {
                    nb::object entry = call(nb::handle((PyObject *) Py_TYPE(finder)));
                    nb::setattr(entry, id<"path">(), path);
                    return entry.release().ptr();
                }
            }
        }
        raise(PyExc_ImportError, "not a folder of kest_plugin");
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyMethodDef path_hook_def = {"path_hook", path_hook, METH_O,
                             "Return a finder for a folder of kest_plugin."};
PyObject *hook = nullptr;

void install_finder() {
    if (!hook)
        hook = check(PyCFunction_New(&path_hook_def, nullptr)).release().ptr();
    nb::object hooks = nb::borrow(PySys_GetObject("path_hooks"));
    if (hooks.is_valid() && !contains(hooks, hook))
        call_method(hooks, id<"insert">(), nb::int_(0), nb::handle(hook));
    if (!finder)
        finder = make_finder().release().ptr();
    nb::object meta_path = nb::borrow(PySys_GetObject("meta_path"));
    if (!meta_path.is_valid())
        raise(PyExc_ImportError, "sys.meta_path is missing");
    if (!contains(meta_path, finder))
        call_method(meta_path, id<"insert">(), nb::int_(0), nb::handle(finder));
}

// Py_mod_create of the root. The interpreter publishes the root in
// sys.modules before its body runs, and another thread may import a
// submodule at that moment without waiting for the body (it only checks
// that the root is there, then reads its __path__ and asks the finders,
// under the global import lock, so nothing here may wait for the body
// either). So the package's search path (handed to the import machinery,
// which copies it to the module's __path__) and the finder are in place
// before the root is published.
PyObject *create_package_root(PyObject *spec, PyModuleDef *) {
    // nanobind is set up by the root's body; the finder needs it now. A
    // module of our own, kept for the life of the process, anchors it.
    static PyObject *anchor = nullptr;
    if (!anchor) {
        PyObject *m = PyModule_New(table[0].name);
        if (!m || !nb::register_module(m)) {
            Py_XDECREF(m);
            return nullptr;
        }
        anchor = m;
    }
    try {
        nb::object origin = nb::getattr(spec, id<"origin">());
        if (!location)
            location = Py_NewRef(origin.ptr());
        nb::setattr(spec, id<"submodule_search_locations">(), search_path(table[0]));
        install_finder();
        return check(PyModule_NewObject(nb::getattr(spec, id<"name">()).ptr())).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

} // namespace

PyObject *with_package_create(PyObject *definition, const ModuleRow *rows, std::size_t count) {
    if (!definition)
        return nullptr;
    table = rows;
    table_size = count;
    static PyModuleDef_Slot slots[8];
    auto *def = (PyModuleDef *) definition;
    if (def->m_slots == slots)
        return definition;
    std::size_t n = 0;
    slots[n++] = {Py_mod_create, (void *) create_package_root};
    for (PyModuleDef_Slot *s = def->m_slots; s && s->slot; ++s) {
        if (s->slot == Py_mod_create || n + 1 >= std::size(slots)) {
            PyErr_SetString(PyExc_ImportError, "kest_plugin: unexpected module slots");
            return nullptr;
        }
        slots[n++] = *s;
    }
    slots[n] = {0, nullptr};
    // nanobind's own array stays its memory, kept reachable.
    static PyModuleDef_Slot *volatile original = nullptr;
    original = def->m_slots;
    def->m_slots = slots;
    return definition;
}

void exec_package_root(nb::handle root, const ModuleRow *rows, std::size_t count) {
    table = rows;
    table_size = count;
    nb::object ns = nb::getattr(root, id<"__dict__">());
    setitem(ns, id<"__doc__">(), nb::str(rows[0].doc));
    give_builtins(ns);
    if (!location)
        location = nb::getattr(root, id<"__file__">()).release().ptr();

    // Normally the root already has its search path from its creation.
    PyObject *has_path = PyDict_GetItemWithError(ns.ptr(), id<"__path__">().ptr());
    if (!has_path && PyErr_Occurred())
        raise_current();
    if (!has_path) {
        nb::list path = search_path(rows[0]);
        setitem(ns, id<"__path__">(), path);
        PyObject *spec = PyDict_GetItemWithError(ns.ptr(), id<"__spec__">().ptr());
        if (spec && spec != Py_None)
            nb::setattr(spec, id<"submodule_search_locations">(), path);
        else if (PyErr_Occurred())
            raise_current();
    }

    install_finder();
}

} // namespace rt
