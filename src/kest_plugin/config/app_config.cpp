// kest_plugin.config.app_config: the application configuration schema.
#include "kest_plugin/modules.h"
#include "runtime/class_builder.h"
#include "runtime/imports.h"

namespace kest_plugin {

// Fills the module namespace with one pydantic model that describes the application configuration.
// The imports run first, because the type variable and the base class are looked up in `ns` by
// name.
void exec_config_app_config(nb::handle ns) {
    rt::import_from(ns, "typing", {"TypeVar"});
    rt::import_from(ns, "pydantic", {"BaseModel"});

    // The backend's chatbot object; it only annotates the values of `chatbots`.
    nb::object Chatbot = rt::type_var(ns, rt::getitem(ns, rt::id<"TypeVar">()), "Chatbot");

    nb::handle str = (PyObject *) &PyUnicode_Type;
    nb::handle dict = (PyObject *) &PyDict_Type;
    nb::handle list = (PyObject *) &PyList_Type;

    rt::ClassBuilder cls(ns, "AppConfig", {rt::getitem(ns, rt::id<"BaseModel">())},
                         "Application configuration model.\n\n"
                         "Attributes:\n"
                         "    chatbots (dict[str, Chatbot]): The chatbots of the backend, by chatbot ID.\n"
                         "    user_chatbots (dict[str, list[str]]): The chatbot IDs listed under each key.\n");
    // Neither field gets a default, so pydantic requires both when a configuration is created; an
    // empty dict is accepted for either.
    cls.annotate("chatbots", rt::subscript(dict, {str, Chatbot}));
    cls.annotate("user_chatbots", rt::subscript(dict, {str, rt::subscript(list, {str})}));
    // The class is published under its name only once it is complete.
    rt::setitem(ns, rt::id<"AppConfig">(), cls.finish());
}

} // namespace kest_plugin
