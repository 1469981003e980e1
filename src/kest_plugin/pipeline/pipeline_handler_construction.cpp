// PipelineHandler: construction from the application configuration, the
// derived chatbot records and preset mappings, and the configuration queries.
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace {

// Turns the application configuration into shared registries and answers queries from them.
// Construction stores its two arguments on the instance and then prepares the chatbot records and
// the preset mappings, which go into class-level dicts. The queries read a chatbot's record back
// from there, and all but the pipeline type query first run the handler's validation, which turns
// an unknown chatbot into a ValueError. The op_ functions at the end declare each operation to
// Python, with its names, annotations and body.
nb::object init(rt::Call &c) {
    nb::handle self = c[0];
    nb::setattr(self, rt::id<"app_config">(), c[1]);
    nb::setattr(self, rt::id<"chat_history_storage">(), c[2]);
    // Called by name, so a subclass can override it. It reads `app_config` from the instance, so
    // that attribute must be set first.
    rt::call_method(self, rt::id<"_prepare_pipelines">());
    return nb::none();
}

// Works in two passes: the first stores a record per chatbot and gathers presets and types, the
// second stores one mapping per distinct type. With chatbot a of type "x" and b of type "y", both
// the "x" and the "y" mapping list a and b, because the presets are not split by type.
nb::object prepare_pipelines(rt::Call &c) {
    nb::handle self = c[0];
    nb::object pipeline_types = rt::check(PySet_New(nullptr));
    nb::dict chatbot_preset_map;

    nb::object chatbots = nb::getattr(nb::getattr(self, rt::id<"app_config">()), rt::id<"chatbots">());
    for (nb::handle item : rt::call_method(chatbots, rt::id<"items">())) {
        nb::object chatbot_id, chatbot_info;
        rt::unpack2(item, chatbot_id, chatbot_info);

        // An empty or None pipeline only skips this chatbot. It gets no record and no preset, and
        // the others are still prepared.
        if (!rt::truthy(nb::getattr(chatbot_info, rt::id<"pipeline">()))) {
            log_warning(c, {"Pipeline config not found for chatbot `", chatbot_id, "`"});
            continue;
        }

        nb::object section = nb::getattr(chatbot_info, rt::id<"pipeline">());
        // A missing key raises and ends the whole preparation. Records of the chatbots handled
        // before it are already in the shared registry, while no preset mapping has been stored
        // yet.
        nb::object pipeline_type = rt::getitem(section, rt::id<"type">());

        nb::object preset_class = c.global<"PipelinePresetConfig">();
        // The preset ID is required, whereas absent supported models just give an empty list.
        nb::object preset_id =
            rt::getitem(rt::getitem(section, rt::id<"config">()), rt::id<"pipeline_preset_id">());
        nb::object supported_models = model_entries(rt::getitem(section, rt::id<"config">()));
        rt::setitem(chatbot_preset_map, chatbot_id,
                    rt::call_kw<"preset_id", "supported_models">(preset_class, preset_id,
                                                                  supported_models));

        log_info(c, {"Storing pipeline config for chatbot `", chatbot_id, "`"});
        nb::object record = chatbot_record(c, pipeline_type, section);
        rt::setitem(registry<"_chatbot_configs">(self), chatbot_id, record);
        // A set, so chatbots that share a type lead to one mapping; the type must be hashable.
        rt::check(PySet_Add(pipeline_types.ptr(), pipeline_type.ptr()));
    }

    // Only once every chatbot is in: each type's mapping shares this one map.
    for (nb::handle pipeline_type : pipeline_types) {
        nb::object mapping =
            rt::call_kw<"pipeline_type", "chatbot_preset_map">(c.global<"ChatbotPresetMapping">(),
                                                              pipeline_type, chatbot_preset_map);
        // Replaces the mapping an earlier handler may have stored for this type; entries of types
        // that this configuration does not use stay as they are.
        rt::setitem(registry<"_activated_configs">(self), pipeline_type, mapping);
    }
    return nb::none();
}

[[noreturn]] void not_configured(nb::handle chatbot_id) {
    rt::raise(PyExc_ValueError, rt::fmt({"Pipeline configuration for chatbot `", chatbot_id, "` not found"}));
}

// This function's identity matters too: configured_record compares the resolved method with it and
// then repeats the check in place. A change to the check here must be made there as well.
nb::object validate_pipeline(rt::Call &c) {
    if (!rt::contains(registry<"_chatbot_configs">(c[0]), c[1]))
        not_configured(c[1]);
    return nb::none();
}

// The chatbot's record, as the shared registry holds it now.
nb::object record_of(nb::handle self, nb::handle chatbot_id) {
    // Does no check of its own: with a plain dict, an unknown chatbot surfaces as KeyError, not as
    // the ValueError of the validation.
    return rt::getitem(registry<"_chatbot_configs">(self), chatbot_id);
}

// self._validate_pipeline(chatbot_id), then the record the registry holds:
// the handler's own check runs in place when that is what the name resolves
// to. When, besides, nothing from the check to the lookup can run Python
// code (a quiet read of an exact dict, a key of built-in types), the second
// read would give the same registry, and one lookup answers both steps.
nb::object configured_record(nb::handle self, nb::handle chatbot_id) {
    PyObject *found = nullptr;
    // The result tells how to call what was found: negative means the lookup failed, positive
    // means a plain function that still needs `self`, and zero means a callable that takes only
    // the chatbot ID.
    int unbound = rt::attr_site<"_validate_pipeline">().method(self.ptr(), &found);
    if (unbound < 0)
        rt::raise_current();
    nb::object method = nb::steal(found);
    // A subclass override or a replaced method fails this test and is really called below.
    if (unbound && rt::has_body(found, validate_pipeline)) {
        bool quiet = false;
        nb::object configs = registry<"_chatbot_configs">(self, quiet);
        // A null here settles nothing: the chatbot may be absent, or the lookup might have to run
        // Python code. Both cases go on to the full check, which raises for an absent chatbot.
        if (PyObject *record = quiet ? rt::inert_lookup(configs, chatbot_id) : nullptr)
            return nb::borrow(record);
        if (!rt::contains(configs, chatbot_id))
            not_configured(chatbot_id);
    } else if (unbound) {
        // Only an exception from the override counts; its return value is dropped.
        rt::call(method, self, chatbot_id);
    } else {
        rt::call(method, chatbot_id);
    }
    // Reads the registry again, since the check may have run Python code that replaced the
    // registry or removed the record.
    return record_of(self, chatbot_id);
}

nb::object get_pipeline_config(rt::Call &c) {
    // Hands out the record's own configuration object, not a copy, so a caller that changes it
    // changes what later queries see.
    return rt::attr<"pipeline_config">(configured_record(c[0], c[1]));
}

nb::object get_pipeline_type(rt::Call &c) {
    // Skips the validation, which is why an unknown chatbot gives KeyError here and ValueError in
    // the neighbouring queries.
    return rt::attr<"pipeline_type">(record_of(c[0], c[1]));
}

nb::object get_use_docproc(rt::Call &c) {
    return rt::getitem(rt::attr<"pipeline_config">(configured_record(c[0], c[1])),
                       rt::id<"use_docproc">());
}

nb::object get_max_file_size(rt::Call &c) {
    // Uses get() rather than a subscript, so a configuration without a limit gives None instead of
    // an error.
    return get(rt::attr<"pipeline_config">(configured_record(c[0], c[1])), rt::id<"max_file_size">());
}

} // namespace

// Resolves the two parameter annotations at once, so it must be called after the module has
// imported both names.
rt::FunctionSpec op_init(nb::handle ns) {
    return {.name = "__init__",
            .doc = "Initialize the pipeline handler.\n\n"
                   "Args:\n"
                   "    app_config (AppConfig): Application configuration.\n"
                   "    chat_history_storage (BaseChatHistoryStorage): Chat history storage.\n",
            .params = {rt::arg("self"), rt::arg("app_config", name_in(ns, "AppConfig")),
                       rt::arg("chat_history_storage", name_in(ns, "BaseChatHistoryStorage"))},
            .body = init};
}

rt::FunctionSpec op_get_pipeline_config(nb::handle ns) {
    return {.name = "get_pipeline_config",
            .doc = "Get the pipeline configuration by chatbot ID.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Returns:\n"
                   "    dict[str, Any]: The pipeline configuration.\n\n"
                   "Raises:\n"
                   "    ValueError: If the chatbot or pipeline is not found.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = str_any_dict(ns),
            .body = get_pipeline_config};
}

// The namespace parameter is unnamed because the annotations are all built-in types. borrow()
// takes a new reference, as the declaration needs an owned object while str_t() gives a bare
// handle.
rt::FunctionSpec op_get_pipeline_type(nb::handle) {
    return {.name = "get_pipeline_type",
            .doc = "Get the pipeline type for the given chatbot.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Returns:\n"
                   "    str: The pipeline type.\n\n"
                   "Raises:\n"
                   "    KeyError: If the chatbot has no configuration.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = nb::borrow(str_t()),
            .body = get_pipeline_type};
}

rt::FunctionSpec op_get_use_docproc(nb::handle) {
    return {.name = "get_use_docproc",
            .doc = "Get whether DocProc should be used for this chatbot.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Returns:\n"
                   "    bool: Whether DocProc should be used.\n\n"
                   "Raises:\n"
                   "    ValueError: If the chatbot or pipeline is not found.\n"
                   "    KeyError: If the pipeline configuration has no \"use_docproc\".\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = nb::borrow(bool_t()),
            .body = get_use_docproc};
}

rt::FunctionSpec op_get_max_file_size(nb::handle) {
    return {.name = "get_max_file_size",
            .doc = "Get maximum file size for the given chatbot.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Returns:\n"
                   "    int | None: The maximum file size if provided, otherwise None.\n\n"
                   "Raises:\n"
                   "    ValueError: If the chatbot or pipeline is not found.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = rt::union_of(int_t(), Py_None),
            .body = get_max_file_size};
}

// The constructor finds this operation by the name given here, so the two must change together.
rt::FunctionSpec op_prepare_pipelines(nb::handle) {
    return {.name = "_prepare_pipelines",
            .doc = "Build pipeline configurations from the chatbots configuration.",
            .params = {rt::arg("self")},
            .returns = nb::none(),
            .body = prepare_pipelines};
}

// configured_record looks this name up on every validated query; renaming it here alone would make
// those queries fail.
rt::FunctionSpec op_validate_pipeline(nb::handle) {
    return {.name = "_validate_pipeline",
            .doc = "Validate the pipeline configuration exists.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Raises:\n"
                   "    ValueError: If the chatbot or pipeline configuration is not found.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = nb::none(),
            .body = validate_pipeline};
}

} // namespace kest_plugin::pipeline_handler
