// kest_plugin.tools.decorators: marks tool classes as tool plugins so that
// outside loaders can find them; nothing is registered anywhere.
#include "kest_plugin/modules.h"
#include "runtime/function.h"
#include "runtime/guard.h"
#include "runtime/imports.h"

namespace kest_plugin {

namespace {

nb::object decorator(rt::Call &c) {
    nb::handle tool_class = c[0];
    nb::handle version = c.closure(0);

    // The interpreter's own test, so a subclass hook of BaseTool's metaclass applies.
    nb::object BaseTool = c.global<"BaseTool">();
    int rc = PyObject_IsSubclass(tool_class.ptr(), BaseTool.ptr());
    if (rc < 0)
        rt::raise_current();
    if (rc == 0)
        rt::raise(PyExc_TypeError,
                  rt::fmt({nb::getattr(tool_class, rt::id<"__name__">()),
                           " is not a subclass of BaseTool"}));

    nb::object name = nb::getattr(tool_class, rt::id<"__name__">());
    nb::object module = nb::getattr(tool_class, rt::id<"__module__">());
    nb::dict metadata;
    metadata[rt::id<"version">()] = version;
    metadata[rt::id<"tool_class">()] = name;
    metadata[rt::id<"module">()] = module;

    nb::setattr(tool_class, rt::id<"_plugin_metadata">(), metadata);
    nb::setattr(tool_class, rt::id<"_is_tool_plugin">(), Py_True);

    // Logging must never stop a tool class from being marked.
    rt::guarded(
        [&] {
            nb::object info = nb::getattr(c.global<"logger">(), rt::id<"info">());
            nb::str line = rt::fmt({"Marked tool class ", nb::getattr(tool_class, rt::id<"__name__">()),
                                    " as plugin with version ", version});
            rt::call(info, line);
        },
        [](nb::python_error &) {});

    return nb::borrow(tool_class);
}

nb::object tool_plugin(rt::Call &c) {
    // The annotations name the module's Type and BaseTool as they are now.
    nb::object tool_type = rt::subscript(c.global<"Type">(), {c.global<"BaseTool">()});
    return rt::make_function(
        {.name = "decorator",
         .qualname = "tool_plugin.<locals>.decorator",
         .doc = "Marks a BaseTool class as a plugin by adding metadata for discovery.\n\n"
                "Args:\n"
                "    tool_class (Type[BaseTool]): The tool class to mark.\n\n"
                "Returns:\n"
                "    Type[BaseTool]: The same tool class, marked.\n\n"
                "Raises:\n"
                "    TypeError: If the class is not a subclass of BaseTool.\n",
         .params = {rt::arg("tool_class", tool_type)},
         .returns = tool_type,
         .body = decorator,
         .closure = nb::make_tuple(nb::borrow(c[0]))},
        c.globals());
}

// The standard library's inspect.isclass is `isinstance(object, type)`. While
// `inspect.isclass` is that genuine function (recognised by what it is, not
// as the first one seen), its test is made here directly, sparing a call
// into the interpreter; anything else put there is called. What the genuine
// function itself finds (its code, the built-ins it names) is checked when
// it is recognised, not on every call: that would cost more than the call.
PyObject *stock_isclass = nullptr; // held for the life of the process
PyObject *function_type = nullptr; // types.FunctionType

bool text_is(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// Is `fn` inspect's own isclass? Only a plain Python function is looked at,
// and reading a function's attributes runs no Python code.
bool recognise(nb::handle fn) {
    if ((PyObject *) Py_TYPE(fn.ptr()) != function_type)
        return false;
    nb::object inspect = nb::steal(PyImport_GetModule(rt::id<"inspect">().ptr()));
    if (!inspect.is_valid()) {
        if (PyErr_Occurred())
            rt::raise_current();
        return false;
    }
    nb::object code = nb::getattr(fn, rt::id<"__code__">());
    if (nb::getattr(fn, rt::id<"__globals__">()).ptr() != nb::getattr(inspect, rt::id<"__dict__">()).ptr() ||
        !text_is(nb::getattr(fn, rt::id<"__qualname__">()), "isclass") ||
        !text_is(nb::getattr(code, rt::id<"co_name">()), "isclass") ||
        !rt::compare(nb::getattr(code, rt::id<"co_filename">()), nb::getattr(inspect, rt::id<"__file__">()),
                     Py_EQ) ||
        !nb::getattr(fn, rt::id<"__defaults__">()).is_none() ||
        !nb::getattr(fn, rt::id<"__closure__">()).is_none())
        return false;
    // `return isinstance(object, type)`, with the built-in isinstance.
    nb::object names = nb::getattr(code, rt::id<"co_names">());
    if (!PyTuple_Check(names.ptr()) || PyTuple_Size(names.ptr()) != 2 ||
        !text_is(PyTuple_GetItem(names.ptr(), 0), "isinstance") ||
        !text_is(PyTuple_GetItem(names.ptr(), 1), "type"))
        return false;
    nb::object builtins = nb::getattr(fn, rt::id<"__builtins__">());
    PyObject *isinstance = PyDict_Check(builtins.ptr())
                               ? PyDict_GetItemWithError(builtins.ptr(), rt::id<"isinstance">().ptr())
                               : nullptr;
    if (!isinstance) {
        if (PyErr_Occurred())
            rt::raise_current();
        return false;
    }
    if (!PyCFunction_Check(isinstance) || !PyModule_Check(PyCFunction_GetSelf(isinstance)) ||
        !text_is(nb::getattr(PyCFunction_GetSelf(isinstance), rt::id<"__name__">()), "builtins") ||
        !text_is(nb::getattr(isinstance, rt::id<"__name__">()), "isinstance"))
        return false;
    rt::replace_ref(stock_isclass, Py_NewRef(fn.ptr()));
    return true;
}

nb::object is_tool_plugin(rt::Call &c) {
    nb::handle obj = c[0];
    nb::object isclass = nb::getattr(c.global<"inspect">(), rt::id<"isclass">());
    bool is_class;
    if (isclass.ptr() == stock_isclass || recognise(isclass)) {
        int rc = PyObject_IsInstance(obj.ptr(), (PyObject *) &PyType_Type);
        if (rc < 0)
            rt::raise_current();
        is_class = rc != 0;
    } else {
        is_class = rt::truthy(rt::call(isclass, obj));
    }
    if (!is_class)
        return nb::borrow(Py_False);
    // Identity with True, not truth: a mark of 1 or a text does not count.
    nb::object mark = rt::optional_attr(obj, rt::id<"_is_tool_plugin">());
    return nb::borrow(mark.ptr() == Py_True ? Py_True : Py_False);
}

nb::object get_plugin_metadata(rt::Call &c) {
    nb::handle tool_class = c[0];
    if (!rt::truthy(rt::call(c.global<"is_tool_plugin">(), tool_class)))
        rt::raise(PyExc_ValueError, rt::fmt({nb::getattr(tool_class, rt::id<"__name__">()),
                                             " is not a decorated tool plugin"}));
    // The stored mapping itself, so loaders may amend it in place.
    nb::object metadata = rt::optional_attr(tool_class, rt::id<"_plugin_metadata">());
    if (!metadata.is_valid())
        return nb::dict();
    return metadata;
}

} // namespace

void exec_tools_decorators(nb::handle ns) {
    rt::import_module(ns, "inspect");
    if (!function_type)
        function_type = nb::getattr(nb::module_::import_("types"), rt::id<"FunctionType">()).release().ptr();
    rt::import_from(ns, "typing", {"Any", "Callable", "Type"});
    rt::import_from(ns, "langchain_core.tools", {"BaseTool"});
    rt::import_from(ns, "kest_core.utils", {"LoggerManager"});

    rt::setitem(ns, rt::id<"logger">(),
                rt::call_method(rt::call(rt::getitem(ns, rt::id<"LoggerManager">())),
                                rt::id<"get_logger">()));

    nb::handle str = (PyObject *) &PyUnicode_Type;
    nb::handle bool_ = (PyObject *) &PyBool_Type;
    nb::handle dict = (PyObject *) &PyDict_Type;
    nb::object Any = rt::getitem(ns, rt::id<"Any">());
    nb::object tool_type =
        rt::subscript(rt::getitem(ns, rt::id<"Type">()), {rt::getitem(ns, rt::id<"BaseTool">())});
    nb::list decorator_args;
    decorator_args.append(tool_type);

    rt::setitem(
        ns, rt::id<"tool_plugin">(),
        rt::make_function(
            {.name = "tool_plugin",
             .doc = "Decorator to mark a BaseTool class as a tool plugin.\n\n"
                    "The tool's name and description are taken from the tool instance at run time.\n\n"
                    "Args:\n"
                    "    version (str, optional): Version of the plugin. Defaults to \"1.0.0\".\n\n"
                    "Returns:\n"
                    "    Callable[[Type[BaseTool]], Type[BaseTool]]: A decorator that marks the tool "
                    "class.\n",
             .params = {rt::arg("version", str, nb::str("1.0.0"))},
             .returns = rt::subscript(rt::getitem(ns, rt::id<"Callable">()),
                                      {decorator_args, tool_type}),
             .body = tool_plugin},
            ns));
    rt::setitem(ns, rt::id<"is_tool_plugin">(),
                rt::make_function({.name = "is_tool_plugin",
                                   .doc = "Check if an object is a tool plugin.\n\n"
                                          "Args:\n"
                                          "    obj (Any): The object to check.\n\n"
                                          "Returns:\n"
                                          "    bool: True if the object is a decorated tool plugin, "
                                          "False otherwise.\n",
                                   .params = {rt::arg("obj", Any)},
                                   .returns = nb::borrow(bool_),
                                   .body = is_tool_plugin},
                                  ns));
    rt::setitem(ns, rt::id<"get_plugin_metadata">(),
                rt::make_function({.name = "get_plugin_metadata",
                                   .doc = "Get the plugin metadata from a decorated tool class.\n\n"
                                          "Args:\n"
                                          "    tool_class (Type[BaseTool]): The tool class to read.\n\n"
                                          "Returns:\n"
                                          "    dict[str, Any]: The plugin metadata.\n\n"
                                          "Raises:\n"
                                          "    ValueError: If the class is not a decorated tool "
                                          "plugin.\n",
                                   .params = {rt::arg("tool_class", tool_type)},
                                   .returns = rt::subscript(dict, {str, Any}),
                                   .body = get_plugin_metadata},
                                  ns));
}

} // namespace kest_plugin
