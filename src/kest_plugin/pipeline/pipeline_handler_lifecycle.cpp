// PipelineHandler: following chatbots as the backend creates, updates and
// deletes them while the process runs.
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace {

// The chatbot pipeline section of `chatbot_id` in `app_config`, or an empty
// handle when the configuration lacks the chatbot or its section is empty.
nb::object pipeline_section(nb::handle app_config, nb::handle chatbot_id) {
    // The result of `get` is tested for truth below, so a chatbot missing from the mapping ends as
    // an empty handle and not as an exception.
    nb::object chatbot = get(nb::getattr(app_config, rt::id<"chatbots">()), chatbot_id);
    // Both tests ask for truth and not for presence, so a section that exists but is empty counts
    // as no pipeline. Callers must test `is_valid()` before reading a key of the result.
    if (!rt::truthy(chatbot) || !rt::truthy(nb::getattr(chatbot, rt::id<"pipeline">())))
        return {};
    return nb::getattr(chatbot, rt::id<"pipeline">());
}

// ---- create_chatbot ---------------------------------------------------------

rt::Task create_chatbot(rt::Call &c) {
    nb::handle self = c[0], app_config = c[1], chatbot_id = c[2];
    // Declared outside the block so that the section, plugin and model list are released before
    // the await; only the pending build is kept across the suspension.
    rt::local build;
    {
        nb::object section = pipeline_section(app_config, chatbot_id);
        if (!section.is_valid()) {
            log_warning(c, {"Pipeline config not found for chatbot `", chatbot_id, "`"});
            co_return rt::none();
        }
        // Nothing in this coroutine catches, so an error from here on reaches whoever awaits the
        // creation, whereas update_chatbots logs it for the chatbot concerned.
        nb::object pipeline_type = rt::getitem(section, rt::id<"type">());
        nb::object plugin = get(registry<"_plugins">(self), pipeline_type);
        // The plugin is tested before anything is stored, so a chatbot with an unregistered
        // pipeline type leaves no record behind. update_chatbots takes the other order and stores
        // the record first.
        if (!rt::truthy(plugin)) {
            log_warning(c, {"Pipeline plugin not found for chatbot `", chatbot_id, "`"});
            co_return rt::none();
        }
        log_info(c, {"Storing pipeline config for chatbot `", chatbot_id, "`"});
        // The record has to be in place before the build is awaited: build_plugin reads the
        // catalogs and the pipeline configuration from `_chatbot_configs`, not from its arguments.
        rt::setitem(registry<"_chatbot_configs">(self), chatbot_id, chatbot_record(c, pipeline_type, section));
        nb::object models = model_entries(rt::getitem(section, rt::id<"config">()));
        build = rt::call_method(handler_class, rt::id<"_build_plugin">(), self, chatbot_id, models, plugin);
    }
    co_await build;
    co_return rt::none();
}

// ---- delete_chatbot ---------------------------------------------------------

rt::Task delete_chatbot(rt::Call &c) {
    nb::handle self = c[0], chatbot_id = c[1];
    // The fallback is an empty set, so a chatbot without recorded keys simply evicts nothing.
    nb::object keys = get(registry<"_chatbot_pipeline_keys">(self), chatbot_id, nb::set());
    // The cache is keyed by chatbot and model together, so the recorded keys are what leads from a
    // chatbot to its pipelines. They must be walked before the next step forgets them, or the
    // pipelines would stay cached with nothing pointing to them.
    for (nb::handle key : keys)
        discard(registry<"_pipeline_cache">(self), key);
    discard(registry<"_chatbot_pipeline_keys">(self), chatbot_id);
    discard(registry<"_chatbot_configs">(self), chatbot_id);
    discard(registry<"_builders">(self), chatbot_id);
    co_return rt::none();
}

// ---- update_chatbots --------------------------------------------------------

rt::Task update_chatbots(rt::Call &c) {
    nb::handle self = c[0], app_config = c[1];
    // Taken outside the `try`, so an argument that cannot be iterated fails the whole call before
    // any chatbot is touched.
    rt::local ids = rt::check(PyObject_GetIter(c[2].ptr()));
    for (;;) {
        rt::local chatbot_id = nb::steal(PyIter_Next(ids.ptr()));
        // PyIter_Next returns null both at the end and on an error; the error indicator tells the
        // two apart.
        if (!chatbot_id.is_valid()) {
            if (PyErr_Occurred())
                rt::raise_current();
            break;
        }
        // One `try` for each chatbot, so that a bad configuration does not keep the later IDs from
        // being updated. `chatbot_id` is declared before it because the handler names it in the
        // log.
        try {
            rt::local build;
            {
                nb::object section = pipeline_section(app_config, chatbot_id);
                // Skipping here comes before any change, so the chatbot keeps the record, keys and
                // pipelines it had.
                if (!section.is_valid()) {
                    log_warning(c, {"Pipeline config not found for chatbot `", chatbot_id, "`"});
                    continue;
                }
                // Both entries are read before the old record is dropped, so a section lacking
                // either one leaves the registries as they were.
                nb::object pipeline_type = rt::getitem(section, rt::id<"type">());
                nb::object models = model_entries(rt::getitem(section, rt::id<"config">()));

                log_info(c, {"Storing pipeline config for chatbot `", chatbot_id, "`"});
                discard(registry<"_chatbot_configs">(self), chatbot_id);
                rt::setitem(registry<"_chatbot_configs">(self), chatbot_id,
                            chatbot_record(c, pipeline_type, section));

                // Every listed model counts as wanted, also one whose ID is empty
                // or absent, so eviction matches the keys as the builds form them.
                nb::object wanted = rt::check(PySet_New(nullptr));
                for (nb::handle entry : models)
                    rt::check(PySet_Add(wanted.ptr(), pipeline_key(chatbot_id, entry_model_id(entry)).ptr()));
                nb::object recorded = get(registry<"_chatbot_pipeline_keys">(self), chatbot_id, nb::set());
                // With m1 and m2 recorded and m2 and m3 now listed, `wanted` holds the keys of m2
                // and m3: m1 is evicted, m2 stays cached until the build replaces it, and m3 is
                // added by the build.
                for (nb::handle key : recorded)
                    if (!rt::contains(wanted, key))
                        discard(registry<"_pipeline_cache">(self), key);
                // The keys start from an empty set because build_plugin records one for each model
                // it manages to build.
                rt::setitem(registry<"_chatbot_pipeline_keys">(self), chatbot_id, nb::set());

                nb::object plugin = get(registry<"_plugins">(self), pipeline_type);
                // The new record is already stored at this point, so later lookups in
                // `_chatbot_configs` see the new configuration although nothing is built now.
                if (!rt::truthy(plugin)) {
                    log_warning(c, {"Pipeline plugin not found for chatbot `", chatbot_id, "`"});
                    continue;
                }
                discard(registry<"_builders">(self), chatbot_id);
                // build_plugin stores the same plugin again, but only after it has read the
                // catalogs; set here, the builder is there even if that reading fails.
                rt::setitem(registry<"_builders">(self), chatbot_id, plugin);
                build = rt::call_method(handler_class, rt::id<"_build_plugin">(), self, chatbot_id, models,
                                        plugin);
            }
            // Awaited inside the `try` but after the inner block, so a failing build is logged for
            // this chatbot and the temporary objects are gone before the suspension.
            co_await build;
        } catch (...) {
            rt::absorb_caught([&](nb::python_error &e) {
                log_warning(c, {"Error updating chatbot `", chatbot_id, "`: ", e.value()});
            });
        }
    }
    co_return rt::none();
}

} // namespace

// The order of `params` fixes the indexes the body uses: self is `c[0]`, app_config `c[1]` and
// chatbot_id `c[2]`. `ns` is needed only to find the annotation types.
rt::FunctionSpec op_create_chatbot(nb::handle ns) {
    return {.name = "create_chatbot",
            .doc = "Create a new chatbot.\n\n"
                   "The chatbot's record is stored and its pipelines are built when it has a pipeline "
                   "section and a plugin of its pipeline type is registered.\n\n"
                   "Args:\n"
                   "    app_config (AppConfig): The application configuration.\n"
                   "    chatbot_id (str): The ID of the chatbot.\n",
            .params = {rt::arg("self"), rt::arg("app_config", name_in(ns, "AppConfig")),
                       rt::arg("chatbot_id", str_t())},
            .returns = nb::none(),
            .coroutine = create_chatbot};
}

// None of the annotations is looked up by name, so the namespace argument stays unnamed.
rt::FunctionSpec op_delete_chatbot(nb::handle) {
    return {.name = "delete_chatbot",
            .doc = "Delete a chatbot.\n\n"
                   "The pipelines recorded for the chatbot are evicted and its record, builder and "
                   "pipeline keys are forgotten.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The ID of the chatbot.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = nb::none(),
            .coroutine = delete_chatbot};
}

// The body only iterates over `chatbot_ids`, so the list annotation is narrower than what the code
// needs.
rt::FunctionSpec op_update_chatbots(nb::handle ns) {
    return {.name = "update_chatbots",
            .doc = "Update the chatbots.\n\n"
                   "Each chatbot's record is replaced, the pipelines of models it no longer lists are "
                   "evicted and, when a plugin of its pipeline type is registered, its pipelines are "
                   "built anew. A chatbot whose update fails is logged and skipped.\n\n"
                   "Args:\n"
                   "    app_config (AppConfig): The application configuration.\n"
                   "    chatbot_ids (list[str]): The updated chatbot IDs.\n",
            .params = {rt::arg("self"), rt::arg("app_config", name_in(ns, "AppConfig")),
                       rt::arg("chatbot_ids", rt::subscript(list_t(), {str_t()}))},
            .returns = nb::none(),
            .coroutine = update_chatbots};
}

} // namespace kest_plugin::pipeline_handler
