// PipelineHandler: the framework hooks (injections, plugin registration and
// initial building, clean-up) and the per-chatbot pipeline build.
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace {

// Makes a new dict on each call, keyed by the type objects themselves and not by their names, with
// the services read from the instance at that moment.
nb::object create_injections(rt::Call &c) {
    nb::handle instance = c[1];
    nb::dict services;
    nb::object app_config_t = c.global<"AppConfig">();
    nb::object app_config = nb::getattr(instance, rt::id<"app_config">());
    rt::setitem(services, app_config_t, app_config);
    nb::object storage_t = c.global<"BaseChatHistoryStorage">();
    nb::object storage = nb::getattr(instance, rt::id<"chat_history_storage">());
    rt::setitem(services, storage_t, storage);
    return services;
}

// Registers the plugin under its name, then builds the pipelines of those chatbots in the
// activated configuration whose record names this type. One chatbot's failure is logged and the
// walk goes on.
rt::Task ainitialize_plugin(rt::Call &c) {
    nb::handle cls = c[0];
    nb::handle instance = c[1];
    nb::handle plugin = c[2];

    rt::local pipeline_type = nb::getattr(plugin, rt::id<"name">());
    // Stored before the early return and before any build, so create_chatbot, update_chatbots and
    // the rebuilds find the plugin even when no activated configuration exists for its type. A
    // later plugin with the same name takes the place of the earlier one.
    rt::setitem(registry<"_plugins">(instance), pipeline_type, plugin);

    if (!rt::contains(registry<"_activated_configs">(instance), pipeline_type))
        co_return rt::none();

    nb::object active_config = rt::getitem(registry<"_activated_configs">(instance), pipeline_type);
    // The items are walked without being copied first. If the map is a dict and gains an entry
    // while a build is suspended, the next step raises, and since that step lies outside the
    // `try`, the error ends the hook.
    rt::local entries = rt::check(PyObject_GetIter(
        rt::call_method(nb::getattr(active_config, rt::id<"chatbot_preset_map">()), rt::id<"items">())
            .ptr()));
    // The iterator keeps what it needs alive, so the configuration need not be held through the
    // builds.
    active_config.reset();

    for (;;) {
        nb::object item = rt::next_item(entries);
        if (!item.is_valid())
            break;
        nb::object id, preset;
        rt::unpack2(item, id, preset);
        item.reset();
        // The ID is needed after the suspension, for the log, and therefore moves into an
        // `rt::local`. The plain objects of this loop are emptied before the await.
        rt::local chatbot_id = std::move(id);
        try {
            // A chatbot listed in the preset map but lacking a record fails here, inside the
            // `try`, and is logged without stopping the others.
            nb::object record = rt::getitem(registry<"_chatbot_configs">(instance), chatbot_id);
            // The record decides, not the preset map: if a chatbot listed under this type has a
            // record that names another type, this plugin builds nothing for it.
            if (rt::compare(pipeline_type, nb::getattr(record, rt::id<"pipeline_type">()), Py_NE))
                continue;
            record.reset();

            // Called through `cls`, so an override of `_build_plugin` in a subclass takes effect.
            // The models come from the preset's `supported_models`, not from the pipeline
            // configuration in the record.
            rt::local build = rt::call_method(cls, rt::id<"_build_plugin">(), instance, chatbot_id,
                                              nb::getattr(preset, rt::id<"supported_models">()), plugin);
            preset.reset();
            co_await build;
        } catch (...) {
            rt::absorb_caught([&](nb::python_error &e) {
                log_failure(c, {"Error initializing plugin for chatbot `", chatbot_id, "`: ", e.value()});
            });
        }
    }
    co_return rt::none();
}

// Awaits the clean-up of one plugin after another. The registry itself is left as it is, so the
// plugins remain registered afterwards.
rt::Task acleanup_plugins(rt::Call &c) {
    // The live registry, walked as a `for` loop walks it: a registry that
    // grows while a clean-up is suspended fails the next step.
    rt::local plugins = rt::check(
        PyObject_GetIter(rt::call_method(registry<"_plugins">(c[1]), rt::id<"values">()).ptr()));
    for (;;) {
        rt::local plugin = rt::next_item(plugins);
        if (!plugin.is_valid())
            break;
        // Covers both the call and the await, so a plugin that fails in either does not keep the
        // remaining ones from being cleaned up. Stepping the iterator stays outside, and an error
        // there ends the walk.
        try {
            rt::local cleanup = rt::call_method(plugin, rt::id<"cleanup">());
            co_await cleanup;
        } catch (...) {
            rt::absorb_caught([&](nb::python_error &e) {
                // The message is made in a lambda, so the plugin's name is read only if
                // log_warning_of asks for the text.
                log_warning_of(c, [&] {
                    return rt::fmt({"Error cleaning up plugin `", nb::getattr(plugin, rt::id<"name">()),
                                    "`: ", e.value()});
                });
            });
        }
    }
    co_return rt::none();
}

// The pipeline configuration handed to `build` for one model entry: a
// shallow copy of the chatbot's configuration with the model's keys set.
nb::object model_pipeline_config(nb::handle instance, nb::handle chatbot_id, nb::handle model,
                                 nb::handle model_id) {
    // Read anew for each model entry, because build_plugin suspends between entries. If the
    // chatbot is updated meanwhile, the remaining models get the new configuration; if it is
    // deleted, the lookup fails and is logged for each of them.
    nb::object record = rt::getitem(registry<"_chatbot_configs">(instance), chatbot_id);
    // Setting keys on the copy leaves the record untouched, but nested values are still shared
    // with it, so they must not be changed in place here.
    nb::object config = copy_of(nb::getattr(record, rt::id<"pipeline_config">()));
    // The ID stands in for a missing name: an entry with the ID `m1` and no `name` is built with
    // `model_name` set to `m1`.
    rt::setitem(config, rt::id<"model_name">(), get(model, rt::id<"name">(), model_id));
    // Set for every entry, also for one that lacks it, so that a value of the same key in the
    // chatbot's configuration does not carry over to the model. The same holds for
    // `model_env_kwargs` below.
    rt::setitem(config, rt::id<"model_kwargs">(), get_or_empty(model, rt::id<"model_kwargs">()));
    nb::object env_kwargs = get_or_empty(model, rt::id<"model_env_kwargs">());
    rt::setitem(config, rt::id<"model_env_kwargs">(), env_kwargs);
    // A plain dict gives back what was just stored in it; another mapping is asked again.
    if (!PyDict_CheckExact(config.ptr()))
        env_kwargs = rt::getitem(config, rt::id<"model_env_kwargs">());
    nb::object api_key = get(env_kwargs, rt::id<"credentials">());
    // Without credentials of its own the model keeps whatever `api_key` the copied configuration
    // holds; the key is replaced only by a non-empty value.
    if (rt::truthy(api_key))
        rt::setitem(config, rt::id<"api_key">(), api_key);
    return config;
}

// Makes the plugin the chatbot's builder, then builds the listed models one at a time and caches
// each result. Errors before the loop reach the caller, while an error in one entry is logged and
// the next entry follows.
rt::Task build_plugin(rt::Call &c) {
    nb::handle instance = c[1];
    nb::handle chatbot_id = c[2];
    nb::handle plugin = c[4];

    {
        // `_plugins` holds one plugin for each type, so chatbots of the same type share it and its
        // catalogs have to be set for this chatbot before its first build. The lookup raises when
        // the chatbot has no record.
        nb::object catalogs = nb::getattr(rt::getitem(registry<"_chatbot_configs">(instance), chatbot_id),
                                          rt::id<"prompt_builder_catalogs">());
        nb::setattr(plugin, rt::id<"prompt_builder_catalogs">(), catalogs);
        catalogs = nb::getattr(rt::getitem(registry<"_chatbot_configs">(instance), chatbot_id),
                               rt::id<"lmrp_catalogs">());
        nb::setattr(plugin, rt::id<"lmrp_catalogs">(), catalogs);
        // Registered before any pipeline exists, so the chatbot has a builder even when the model
        // list is empty or each build fails.
        rt::setitem(registry<"_builders">(instance), chatbot_id, plugin);
    }

    // The list alone decides what is built, which is how async_rebuild_pipeline renews a single
    // model by passing a list of one.
    rt::local models = rt::check(PyObject_GetIter(c[3].ptr()));
    for (;;) {
        rt::local model = rt::next_item(models);
        if (!model.is_valid())
            break;
        // A failure while reading the ID must not name an earlier entry's model.
        rt::local model_id = nb::none();
        try {
            model_id = entry_model_id(model);
            // An entry without a usable ID is passed over silently, since no request could name
            // its pipeline.
            if (!rt::truthy(model_id))
                continue;

            rt::local build = rt::call_method(plugin, rt::id<"build">(),
                                              model_pipeline_config(instance, chatbot_id, model, model_id));
            // Other tasks may change the registries during this await, so they are fetched only
            // after it.
            nb::object pipeline = co_await build;

            nb::object key = pipeline_key(chatbot_id, model_id);
            // `registry` sets this flag, which opens the two direct ways below. When it stays
            // false, the ordinary containment test and item access are used.
            bool quiet = false;
            nb::object keys = registry<"_chatbot_pipeline_keys">(instance, quiet);
            nb::object chatbot_keys;
            // The lookup gives a borrowed pointer, so a reference is taken before the set is used.
            if (PyObject *found = quiet ? rt::inert_lookup(keys, chatbot_id) : nullptr) {
                chatbot_keys = nb::borrow(found);
            } else if (quiet && PyDict_CheckExact(keys.ptr()) && rt::inert_key(chatbot_id.ptr())) {
                // Nothing can run between storing the new set and reading it back.
                chatbot_keys = rt::check(PySet_New(nullptr));
                rt::setitem(keys, chatbot_id, chatbot_keys);
            } else {
                // An ordinary lookup may run a key's own hash or comparison, which could change
                // the handler, so the registry is fetched again for each step after this test.
                if (!rt::contains(keys, chatbot_id))
                    rt::setitem(registry<"_chatbot_pipeline_keys">(instance), chatbot_id,
                                rt::check(PySet_New(nullptr)));
                chatbot_keys = rt::getitem(registry<"_chatbot_pipeline_keys">(instance), chatbot_id);
            }
            // The key is recorded before the pipeline is cached. If the second step fails, a key
            // without a pipeline is left, which evicts nothing; the other order could leave a
            // cached pipeline that delete_chatbot cannot find.
            add_to(chatbot_keys, key);
            // When two entries have the same ID, both are built and the later pipeline replaces
            // the earlier one under the shared key.
            rt::setitem(registry<"_pipeline_cache">(instance), key, pipeline);
        } catch (...) {
            rt::absorb_caught([&](nb::python_error &e) {
                log_failure(c, {"Error building pipeline for chatbot `", chatbot_id, "` model `", model_id,
                                    "`: ", e.value()});
            });
        }
    }
    co_return rt::none();
}

} // namespace

// Given as `body` and not as `coroutine`, because the mapping is made without awaiting anything.
rt::FunctionSpec op_create_injections(nb::handle ns) {
    return {.name = "create_injections",
            .doc = "Create injection mappings for pipeline builder plugins.\n\n"
                   "Args:\n"
                   "    instance (PipelineHandler): The handler instance providing the services.\n\n"
                   "Returns:\n"
                   "    dict[Type[Any], Any]: Dictionary mapping service types to their instances.\n",
            .params = {rt::arg("cls"), rt::arg("instance", handler_text())},
            .returns = rt::subscript(dict_t(), {rt::subscript(name_in(ns, "Type"), {name_in(ns, "Any")}),
                                                name_in(ns, "Any")}),
            .body = create_injections};
}

rt::FunctionSpec op_initialize_plugin(nb::handle ns) {
    return {.name = "initialize_plugin",
            .doc = "Initialize plugin-specific resources.\n\n"
                   "Pipelines are built by the asynchronous hook, so there is nothing to do here.\n\n"
                   "Args:\n"
                   "    instance (PipelineHandler): The handler instance.\n"
                   "    plugin (Plugin): The pipeline builder plugin instance.\n",
            .params = {rt::arg("cls"), rt::arg("instance", handler_text()),
                       rt::arg("plugin", name_in(ns, "Plugin"))},
            .returns = nb::none(),
            .body = rt::nothing};
}

// The hook takes the same parameters as initialize_plugin, but its work is done in a coroutine
// because building pipelines has to be awaited.
rt::FunctionSpec op_ainitialize_plugin(nb::handle ns) {
    return {.name = "ainitialize_plugin",
            .doc = "Initialize plugin-specific resources.\n\n"
                   "This method is called after the plugin is created and its services are injected.\n"
                   "It builds and caches the pipelines of all supported models.\n\n"
                   "Args:\n"
                   "    instance (PipelineHandler): The handler instance.\n"
                   "    plugin (Plugin): The pipeline builder plugin instance.\n",
            .params = {rt::arg("cls"), rt::arg("instance", handler_text()),
                       rt::arg("plugin", name_in(ns, "Plugin"))},
            .returns = nb::none(),
            .coroutine = ainitialize_plugin};
}

// The class is `c[0]`, so the coroutine takes the handler from `c[1]`.
rt::FunctionSpec op_acleanup_plugins(nb::handle) {
    return {.name = "acleanup_plugins",
            .doc = "Cleanup all plugins.\n\n"
                   "Args:\n"
                   "    instance (PipelineHandler): The handler instance.\n",
            .params = {rt::arg("cls"), rt::arg("instance", handler_text())},
            .returns = nb::none(),
            .coroutine = acleanup_plugins};
}

// The parameters are read by position: cls is `c[0]`, instance `c[1]`, chatbot_id `c[2]`,
// supported_models `c[3]` and plugin `c[4]`. Callers pass the last four, so a new parameter or
// another order has to be matched in build_plugin and at each of those calls.
rt::FunctionSpec op_build_plugin(nb::handle ns) {
    return {.name = "_build_plugin",
            .doc = "Build a plugin for the given chatbot.\n\n"
                   "Args:\n"
                   "    instance (PipelineHandler): The handler instance.\n"
                   "    chatbot_id (str): The chatbot ID.\n"
                   "    supported_models (list[dict[str, Any]]): The model entries to build, in order.\n"
                   "    plugin (Plugin): The pipeline builder plugin instance.\n\n"
                   "Raises:\n"
                   "    KeyError: If the chatbot has no configuration.\n",
            .params = {rt::arg("cls"), rt::arg("instance", handler_text()), rt::arg("chatbot_id", str_t()),
                       rt::arg("supported_models", rt::subscript(list_t(), {str_any_dict(ns)})),
                       rt::arg("plugin", name_in(ns, "Plugin"))},
            .returns = nb::none(),
            .coroutine = build_plugin};
}

} // namespace kest_plugin::pipeline_handler
