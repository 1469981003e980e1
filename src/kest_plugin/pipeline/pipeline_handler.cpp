// kest_plugin.pipeline.pipeline_handler: the module skeleton. Imports, the
// three records, the module logger and the PipelineHandler class with its
// registries and its operations in body order; the operations themselves
// live in the pipeline_handler_*.cpp files, one per role.
#include "kest_plugin/modules.h"
#include "kest_plugin/pipeline/pipeline_handler.h"
#include "runtime/class_builder.h"
#include "runtime/imports.h"

namespace kest_plugin {
namespace pipeline_handler {

// Runs the body of the handler module: imports, record models, the logger, then the handler class
// with its registries and operations. Each step stores its result in the namespace, and later
// steps look names up there, so a class must be published before an annotation mentions it. The
// helpers ahead of the body turn raw configuration sections into model entries, model IDs and
// chatbot records for the operations. The finished handler class is kept twice, in the namespace
// and in a static pointer that the operations reach without a lookup.
PyObject *handler_class = nullptr;

// Returns a new list of the mapping's values and drops its keys: {"supported_models": {"a":
// {"model_id": "m1"}}} gives [{"model_id": "m1"}]. A missing key gives an empty list. The list is
// new but its entries are shared with the configuration.
nb::object model_entries(nb::handle pipeline_config) {
    nb::object models = get(pipeline_config, rt::id<"supported_models">(), nb::dict());
    // Only an exact dict is read directly; a subclass may override values(), so it goes through
    // the method call.
    if (PyDict_CheckExact(models.ptr()))
        return rt::check(PyDict_Values(models.ptr()));
    return nb::list(rt::call_method(models, rt::id<"values">()));
}

nb::object entry_model_id(nb::handle entry) {
    // The name is read first because it serves as the default of the second lookup. {"name": "x"}
    // gives "x", but {"model_id": None, "name": "x"} gives None, since a key that is present wins
    // whatever its value.
    nb::object name = get(entry, rt::id<"name">());
    return get(entry, rt::id<"model_id">(), name);
}

nb::object chatbot_record(rt::Call &c, nb::handle pipeline_type, nb::handle section) {
    // The class is looked up before its arguments are read, as a call evaluates.
    nb::object record_class = c.global<"ChatbotConfig">();
    // These are subscripts, not get() calls: a section that lacks one of the keys raises, even for
    // the catalogs, whose value may be None.
    nb::object config = rt::getitem(section, rt::id<"config">());
    nb::object prompt_builder_catalogs = rt::getitem(section, rt::id<"prompt_builder_catalogs">());
    nb::object lmrp_catalogs = rt::getitem(section, rt::id<"lmrp_catalogs">());
    return rt::call_kw<"pipeline_type", "pipeline_config", "prompt_builder_catalogs", "lmrp_catalogs">(
        record_class, pipeline_type, config, prompt_builder_catalogs, lmrp_catalogs);
}

} // namespace pipeline_handler

void exec_pipeline_pipeline_handler(nb::handle ns) {
    using namespace pipeline_handler;

    // Bound as a module global because format_exc() finds `traceback` there each time a failure is
    // logged.
    rt::import_module(ns, "traceback");
    rt::import_from(ns, "typing", {"Any", "Type"});
    rt::import_from(ns, "wern_core", {"Plugin"});
    rt::import_from(ns, "wern_core.plugin.handler", {"PluginHandler"});
    rt::import_from(ns, "kest_core.utils", {"LoggerManager"});
    rt::import_from(ns, "kest_inference.catalog", {"LMRequestProcessorCatalog", "PromptBuilderCatalog"});
    rt::import_from(ns, "kest_pipeline.pipeline.pipeline", {"Pipeline"});
    rt::import_from(ns, "pydantic", {"BaseModel", "ConfigDict"});
    rt::import_from(ns, "kest_plugin.config.app_config", {"AppConfig"});
    // Used by no annotation in this function: op_init looks it up in the namespace for the
    // constructor's parameter.
    rt::import_from(ns, "kest_plugin.storage.base_chat_history_storage", {"BaseChatHistoryStorage"});

    nb::object BaseModel = name_in(ns, "BaseModel");
    nb::object str_any = str_any_dict(ns);

    {
        rt::ClassBuilder cls(ns, "ChatbotConfig", {BaseModel},
                             "Chatbot configuration class containing pipeline configs and metadata.\n\n"
                             "Attributes:\n"
                             "    pipeline_type (str): The type of pipeline to use.\n"
                             "    pipeline_config (dict[str, Any]): The pipeline configuration.\n"
                             "    prompt_builder_catalogs (dict[str, PromptBuilderCatalog] | None): The prompt\n"
                             "        builder catalogs.\n"
                             "    lmrp_catalogs (dict[str, LMRequestProcessorCatalog] | None): The LM request\n"
                             "        processor catalogs.\n");
        cls.annotate("pipeline_type", str_t());
        cls.annotate("pipeline_config", str_any);
        // The union lets the value be None but sets no default, so the field must still be passed;
        // chatbot_record always passes it.
        cls.annotate("prompt_builder_catalogs",
                     rt::union_of(rt::subscript(dict_t(), {str_t(), name_in(ns, "PromptBuilderCatalog")}),
                                  Py_None));
        cls.annotate("lmrp_catalogs",
                     rt::union_of(rt::subscript(dict_t(), {str_t(), name_in(ns, "LMRequestProcessorCatalog")}),
                                  Py_None));
        // Pydantic reads this while it creates the class, so it must be set before finish(). It
        // lets fields have types that pydantic has no schema for, which are then checked with
        // isinstance.
        cls.set("model_config", name_in(ns, "ConfigDict")(nb::arg("arbitrary_types_allowed") = true));
        rt::setitem(ns, nb::str("ChatbotConfig"), cls.finish());
    }
    {
        rt::ClassBuilder cls(ns, "PipelinePresetConfig", {BaseModel},
                             "Pipeline preset configuration class.\n\n"
                             "Attributes:\n"
                             "    preset_id (str): The preset ID.\n"
                             "    supported_models (list[dict[str, Any]]): The supported models.\n");
        cls.annotate("preset_id", str_t());
        // A list, where the configuration section has a mapping: model_entries has already dropped
        // the keys.
        cls.annotate("supported_models", rt::subscript(list_t(), {str_any}));
        rt::setitem(ns, nb::str("PipelinePresetConfig"), cls.finish());
    }
    {
        rt::ClassBuilder cls(ns, "ChatbotPresetMapping", {BaseModel},
                             "Chatbot preset mapping.\n\n"
                             "Attributes:\n"
                             "    pipeline_type (str): The type of pipeline.\n"
                             "    chatbot_preset_map (dict[str, PipelinePresetConfig]): Mapping of chatbot IDs\n"
                             "        to their pipeline preset configurations.\n");
        cls.annotate("pipeline_type", str_t());
        cls.annotate("chatbot_preset_map",
                     rt::subscript(dict_t(), {str_t(), name_in(ns, "PipelinePresetConfig")}));
        rt::setitem(ns, nb::str("ChatbotPresetMapping"), cls.finish());
    }

    // The logger is named after the module and stored as a global. The logging helpers read that
    // global on each call, so a logger put in its place later takes effect at once.
    rt::setitem(ns, rt::id<"logger">(),
                rt::call_method(rt::call(name_in(ns, "LoggerManager")), rt::id<"get_logger">(),
                                rt::getitem(ns, rt::id<"__name__">())));

    nb::object Plugin = name_in(ns, "Plugin");
    // The annotation of a pipeline key, matching what pipeline_key() makes: the chatbot ID and the
    // text of the model ID, so a model ID of 7 is stored as "7".
    nb::object key_t = rt::subscript(tuple_t(), {str_t(), str_t()});
    nb::object classmethod = rt::builtin("classmethod");

    rt::ClassBuilder cls(ns, "PipelineHandler", {name_in(ns, "PluginHandler")},
                         "Handler for pipeline builder plugins.\n\n"
                         "This handler manages pipeline builder plugins and caches the pipelines they "
                         "build.\n\n"
                         "Attributes:\n"
                         "    app_config (AppConfig): The application configuration.\n"
                         "    _activated_configs (dict[str, ChatbotPresetMapping]): The preset mappings by\n"
                         "        pipeline type.\n"
                         "    _chatbot_configs (dict[str, ChatbotConfig]): The chatbot records by chatbot ID.\n"
                         "    _builders (dict[str, Plugin]): The pipeline builder plugin of each chatbot.\n"
                         "    _plugins (dict[str, Plugin]): The registered plugins by pipeline type.\n"
                         "    _pipeline_cache (dict[tuple[str, str], Pipeline]): The built pipelines by\n"
                         "        (chatbot ID, model ID).\n"
                         "    _chatbot_pipeline_keys (dict[str, set[tuple[str, str]]]): The pipeline keys\n"
                         "        recorded for each chatbot.\n");
    // Annotated without a value: unlike the registries below, it belongs to each instance and is
    // set by the constructor.
    cls.annotate("app_config", name_in(ns, "AppConfig"));
    // The registries are class attributes, each a single dict shared by all instances and
    // reachable from the classmethods. Code that writes items into them through an instance
    // changes the shared dict: a chatbot stored by one handler is visible in another. Assigning a
    // whole new dict on an instance would instead hide the shared one from the other handlers.
    cls.set("_activated_configs", rt::subscript(dict_t(), {str_t(), name_in(ns, "ChatbotPresetMapping")}),
            nb::dict());
    cls.set("_chatbot_configs", rt::subscript(dict_t(), {str_t(), name_in(ns, "ChatbotConfig")}), nb::dict());
    cls.set("_builders", rt::subscript(dict_t(), {str_t(), Plugin}), nb::dict());
    cls.set("_plugins", rt::subscript(dict_t(), {str_t(), Plugin}), nb::dict());
    cls.set("_pipeline_cache", rt::subscript(dict_t(), {key_t, name_in(ns, "Pipeline")}), nb::dict());
    cls.set("_chatbot_pipeline_keys", rt::subscript(dict_t(), {str_t(), rt::subscript(set_t(), {key_t})}),
            nb::dict());

    // Each op_ function takes its annotations from `ns` as it is called here, so the imports and
    // records above must already be in place.
    cls.def(op_init(ns));
    // Wrapped so that the operation receives the class as its first argument and can run before
    // any handler instance exists.
    cls.def(op_create_injections(ns), {classmethod});
    cls.def(op_initialize_plugin(ns), {classmethod});
    cls.def(op_ainitialize_plugin(ns), {classmethod});
    cls.def(op_acleanup_plugins(ns), {classmethod});
    cls.def(op_build_plugin(ns), {classmethod});
    cls.def(op_get_pipeline_builder(ns));
    cls.def(op_try_rebuild_plugin(ns));
    cls.def(op_async_rebuild_pipeline(ns));
    cls.def(op_aget_pipeline(ns));
    cls.def(op_get_pipeline_config(ns));
    cls.def(op_get_pipeline_type(ns));
    cls.def(op_get_use_docproc(ns));
    cls.def(op_get_max_file_size(ns));
    cls.def(op_create_chatbot(ns));
    cls.def(op_delete_chatbot(ns));
    cls.def(op_update_chatbots(ns));
    cls.def(op_prepare_pipelines(ns));
    cls.def(op_validate_pipeline(ns));
    cls.def(op_aget_pipeline_builder(ns));
    cls.def(op_async_rebuild_plugin(ns));

    nb::object handler = cls.finish();
    // The static pointer owns a reference of its own, so the class stays alive even if its name is
    // removed from the module. If the body runs again, the reference to the former class is
    // released and the new class takes its place.
    Py_XDECREF(handler_class);
    handler_class = handler.inc_ref().ptr();
    rt::setitem(ns, nb::str("PipelineHandler"), handler);
}

} // namespace kest_plugin
