#include "runtime/module_finder.h"
#include "runtime/class_builder.h"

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
    path.append(fmt({nb::handle(location), suffix.c_str()}));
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

nb::object exec_module(Call &c) {
    nb::handle module = c[1];
    nb::object name = nb::getattr(nb::getattr(module, id<"__spec__">()), id<"name">());
    const ModuleRow *row = row_for(name);
    if (!row)
        raise(PyExc_ImportError, fmt({"no native module named ", name}));
    nb::object ns = nb::getattr(module, id<"__dict__">());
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
             .params = {arg("self"), arg("fullname"), arg("path", Py_None, Py_None),
                        arg("target", Py_None, Py_None)},
             .body = find_spec},
            {});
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

} // namespace

void exec_package_root(nb::handle root, const ModuleRow *rows, std::size_t count) {
    table = rows;
    table_size = count;
    nb::object ns = nb::getattr(root, id<"__dict__">());
    setitem(ns, id<"__doc__">(), nb::str(rows[0].doc));
    if (!location)
        location = nb::getattr(root, id<"__file__">()).release().ptr();

    nb::list path = search_path(rows[0]);
    setitem(ns, id<"__path__">(), path);
    PyObject *spec = PyDict_GetItemWithError(ns.ptr(), id<"__spec__">().ptr());
    if (spec && spec != Py_None)
        nb::setattr(spec, id<"submodule_search_locations">(), path);
    else if (PyErr_Occurred())
        raise_current();

    if (!finder)
        finder = make_finder().release().ptr();
    nb::object meta_path = nb::borrow(PySys_GetObject("meta_path"));
    if (!meta_path.is_valid())
        raise(PyExc_ImportError, "sys.meta_path is missing");
    if (!contains(meta_path, finder))
        call_method(meta_path, id<"insert">(), nb::int_(0), nb::handle(finder));
}

} // namespace rt
