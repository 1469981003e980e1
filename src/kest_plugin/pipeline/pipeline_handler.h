// Shared by the files of kest_plugin.pipeline.pipeline_handler: the module
// skeleton (pipeline_handler.cpp) builds the records and the class; the
// operations live in one file per role and are declared here in the order
// of the class body.
#pragma once

#include "runtime/attr_cache.h"
#include "runtime/coroutine.h"
#include "runtime/function.h"
#include "runtime/guard.h"

namespace kest_plugin::pipeline_handler {

// The PipelineHandler class, set once when it is created: the instance
// operations that build call `_build_plugin` through it, never through the
// handler's own class.
extern PyObject *handler_class;

// Each returns the declaration of one operation; `ns` is the module
// namespace, from which annotations are taken when the class is created.
// pipeline_handler_construction.cpp
rt::FunctionSpec op_init(nb::handle ns);
// pipeline_handler_registration.cpp (class-level: wrapped in classmethod)
rt::FunctionSpec op_create_injections(nb::handle ns);
rt::FunctionSpec op_initialize_plugin(nb::handle ns);
rt::FunctionSpec op_ainitialize_plugin(nb::handle ns);
rt::FunctionSpec op_acleanup_plugins(nb::handle ns);
rt::FunctionSpec op_build_plugin(nb::handle ns);
// pipeline_handler_serving.cpp
rt::FunctionSpec op_get_pipeline_builder(nb::handle ns);
rt::FunctionSpec op_try_rebuild_plugin(nb::handle ns);
rt::FunctionSpec op_async_rebuild_pipeline(nb::handle ns);
rt::FunctionSpec op_aget_pipeline(nb::handle ns);
// pipeline_handler_construction.cpp
rt::FunctionSpec op_get_pipeline_config(nb::handle ns);
rt::FunctionSpec op_get_pipeline_type(nb::handle ns);
rt::FunctionSpec op_get_use_docproc(nb::handle ns);
rt::FunctionSpec op_get_max_file_size(nb::handle ns);
// pipeline_handler_lifecycle.cpp
rt::FunctionSpec op_create_chatbot(nb::handle ns);
rt::FunctionSpec op_delete_chatbot(nb::handle ns);
rt::FunctionSpec op_update_chatbots(nb::handle ns);
// pipeline_handler_construction.cpp
rt::FunctionSpec op_prepare_pipelines(nb::handle ns);
rt::FunctionSpec op_validate_pipeline(nb::handle ns);
// pipeline_handler_serving.cpp
rt::FunctionSpec op_aget_pipeline_builder(nb::handle ns);
rt::FunctionSpec op_async_rebuild_plugin(nb::handle ns);

// ---- helpers shared by the operations -----------------------------------

// `logger.warning(f"...")` in its steps' order: the module's logger as it
// holds it now and its method are looked up before the line is formatted
// (formatting runs Python code: a value's __format__, an exception's
// __str__). One text per line.
inline void log_line(rt::Call &c, nb::handle level, std::initializer_list<rt::piece> line) {
    nb::object method = nb::getattr(c.global<"logger">(), level);
    rt::call(method, rt::fmt(line));
}
inline void log_warning(rt::Call &c, std::initializer_list<rt::piece> line) {
    log_line(c, rt::id<"warning">(), line);
}
inline void log_info(rt::Call &c, std::initializer_list<rt::piece> line) {
    log_line(c, rt::id<"info">(), line);
}
// The same, for a line whose pieces themselves take Python code to get
// (a plugin's `name`): `text()` makes the whole line after the lookup.
template <typename Text>
void log_warning_of(rt::Call &c, Text &&text) {
    nb::object warning = nb::getattr(c.global<"logger">(), rt::id<"warning">());
    rt::call(warning, text());
}

// `traceback.format_exc()`, through the module's `traceback`.
inline nb::object format_exc(rt::Call &c) {
    return rt::call_method(c.global<"traceback">(), rt::id<"format_exc">());
}

// The two warnings of a failed initialisation or build: the traceback of
// the exception being handled, then `detail`, which is formatted only once
// the first warning is logged (the exception's __str__ may fail).
inline void log_failure(rt::Call &c, std::initializer_list<rt::piece> detail) {
    log_warning_of(c, [&] { return rt::fmt({"Failed when ainit pliugin ", format_exc(c)}); });
    log_warning(c, detail);
}

// A handler registry, reached through the handler (it resolves to the
// class-level mapping). Each step of the Python rendition reads it anew; one
// read may serve several steps only where it is `quiet` (it ran no Python
// code) and nothing between the steps can run any.
template <rt::fixed_string Name>
inline nb::object registry(nb::handle handler) {
    return rt::attr<Name>(handler);
}
template <rt::fixed_string Name>
inline nb::object registry(nb::handle handler, bool &quiet) {
    return rt::check(rt::attr_site<Name>().get(handler.ptr(), &quiet));
}

// `list(config.get("supported_models", {}).values())`
nb::object model_entries(nb::handle pipeline_config);

// An entry's model ID: its "model_id" when present, else its "name", else None.
nb::object entry_model_id(nb::handle entry);

// The pipeline key (chatbot ID, text form of the model ID).
inline nb::object pipeline_key(nb::handle chatbot_id, nb::handle model_id) {
    return rt::pair(chatbot_id, rt::str_of(model_id));
}

// A chatbot record (ChatbotConfig, as the module holds it now) built from
// the pipeline type already read and the section's "config",
// "prompt_builder_catalogs" and "lmrp_catalogs", read in that order.
nb::object chatbot_record(rt::Call &c, nb::handle pipeline_type, nb::handle section);

// Annotation helpers: a name of the module namespace, and the built-ins.
inline nb::object name_in(nb::handle ns, const char *name) { return rt::getitem(ns, nb::str(name)); }
inline nb::handle str_t() { return (PyObject *) &PyUnicode_Type; }
inline nb::handle bool_t() { return (PyObject *) &PyBool_Type; }
inline nb::handle int_t() { return (PyObject *) &PyLong_Type; }
inline nb::handle dict_t() { return (PyObject *) &PyDict_Type; }
inline nb::handle list_t() { return (PyObject *) &PyList_Type; }
inline nb::handle tuple_t() { return (PyObject *) &PyTuple_Type; }
inline nb::handle set_t() { return (PyObject *) &PySet_Type; }
// dict[str, Any]
inline nb::object str_any_dict(nb::handle ns) {
    return rt::subscript(dict_t(), {str_t(), name_in(ns, "Any")});
}
// The text "PipelineHandler", the annotation of every `instance` parameter.
inline nb::object handler_text() { return nb::str("PipelineHandler"); }

// `mapping.get(key, default)` through the mapping's own get; a plain dict
// is read directly, with the same result.
inline nb::object get(nb::handle mapping, nb::handle key, nb::handle default_value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr()))
            return nb::borrow(v);
        if (PyErr_Occurred())
            rt::raise_current();
        return nb::borrow(default_value);
    }
    return rt::call_method(mapping, rt::id<"get">(), key, default_value);
}
inline nb::object get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr()))
        return get(mapping, key, Py_None);
    return rt::call_method(mapping, rt::id<"get">(), key);
}

// `mapping.get(key, {})`; a plain dict makes the empty default only when the
// key is absent.
inline nb::object get_or_empty(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr()))
            return nb::borrow(v);
        if (PyErr_Occurred())
            rt::raise_current();
        return nb::dict();
    }
    return rt::call_method(mapping, rt::id<"get">(), key, nb::dict());
}

// `mapping.copy()`
inline nb::object copy_of(nb::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr()))
        return rt::check(PyDict_Copy(mapping.ptr()));
    return rt::call_method(mapping, rt::id<"copy">());
}

// `keys.add(key)`
inline void add_to(nb::handle keys, nb::handle key) {
    if (PySet_CheckExact(keys.ptr()))
        rt::check(PySet_Add(keys.ptr(), key.ptr()));
    else
        rt::call_method(keys, rt::id<"add">(), key);
}

// `mapping.pop(key, None)`
inline void discard(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyDict_DelItem(mapping.ptr(), key.ptr()) == 0)
            return;
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            rt::raise_current();
        PyErr_Clear();
        return;
    }
    rt::call_method(mapping, rt::id<"pop">(), key, nb::none());
}

} // namespace kest_plugin::pipeline_handler
