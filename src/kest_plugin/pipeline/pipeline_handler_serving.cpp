// PipelineHandler: serving pipelines and builders at request time, and the
// rebuilds behind a miss. A hit touches nothing but the registry it reads,
// so it neither logs nor suspends.
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace {

// Shared by the plain and the asynchronous builder lookups, so that both fail with the same text.
// It does not return, which lets callers go on without an `else`.
[[noreturn]] void raise_no_builder(nb::handle chatbot_id) {
    rt::raise(PyExc_ValueError, rt::fmt({"Pipeline builder for chatbot `", chatbot_id,
                                         "` not found and could not be rebuilt"}));
}

// Raised by both steps of aget_pipeline, with the model ID shown as the caller gave it and not in
// its text form.
[[noreturn]] void raise_no_pipeline(nb::handle chatbot_id, nb::handle model_id) {
    rt::raise(PyExc_ValueError, rt::fmt({"Pipeline for chatbot `", chatbot_id, "` model `", model_id,
                                         "` not found and could not be rebuilt"}));
}

// ---- get_pipeline_builder -------------------------------------------------

nb::object get_pipeline_builder(rt::Call &c) {
    // Answers from `_builders`, and on a miss tries one synchronous rebuild before it looks again.
    // It cannot await, so it goes through `_try_rebuild_plugin`, which registers the builder
    // without building pipelines.
    nb::handle self = c[0], chatbot_id = c[1];
    bool quiet = false;
    nb::object builders = registry<"_builders">(self, quiet);
    // A null here does not prove a miss, since the direct lookup is skipped when `quiet` is false.
    // The ordinary test below therefore decides. The pointer is borrowed, so the caller is given a
    // reference of its own.
    if (PyObject *hit = quiet ? rt::inert_lookup(builders, chatbot_id) : nullptr)
        return nb::borrow(hit);
    if (!rt::contains(builders, chatbot_id)) {
        log_warning(c, {"Pipeline builder not found for chatbot `", chatbot_id,
                                "`, attempting to rebuild..."});
        // The call returns None whether or not it worked; success shows only in the registry,
        // which is why the builder is looked up again below.
        rt::call_method(self, rt::id<"_try_rebuild_plugin">(), chatbot_id);
    }
    // The registry is fetched again and not taken from `builders`, since the rebuild or a key's
    // own comparison may have run Python code in between.
    if (!rt::contains(registry<"_builders">(self), chatbot_id))
        raise_no_builder(chatbot_id);
    return rt::getitem(registry<"_builders">(self), chatbot_id);
}

// ---- _try_rebuild_plugin --------------------------------------------------

nb::object try_rebuild_plugin(rt::Call &c) {
    nb::handle self = c[0], chatbot_id = c[1];
    // A `return` in the first lambda ends only the attempt, and the second lambda logs an error
    // raised in it. Either way the method itself returns None.
    rt::guarded(
        [&] {
            // Tested first because the record gives everything that follows: the pipeline type,
            // the models and the catalogs.
            if (!rt::contains(registry<"_chatbot_configs">(self), chatbot_id)) {
                log_warning(c, {"Chatbot configuration not found for `", chatbot_id, "`"});
                return;
            }
            nb::object record = rt::getitem(registry<"_chatbot_configs">(self), chatbot_id);
            nb::object pipeline_type = nb::getattr(record, rt::id<"pipeline_type">());
            if (!rt::contains(registry<"_plugins">(self), pipeline_type)) {
                log_warning(c, {"Plugin not found for pipeline type `", pipeline_type, "`"});
                return;
            }
            nb::object plugin = rt::getitem(registry<"_plugins">(self), pipeline_type);
            nb::object models = model_entries(nb::getattr(record, rt::id<"pipeline_config">()));
            // An empty model list counts as a failed rebuild, so no builder is registered,
            // although build_plugin given an empty list would register one.
            if (!rt::truthy(models)) {
                log_warning(c, {"No supported models found for chatbot `", chatbot_id, "`"});
                return;
            }
            // The same preparation as in build_plugin, without the builds. The builder is stored
            // last, so if a catalog cannot be set the chatbot is not registered with a
            // half-prepared plugin.
            nb::setattr(plugin, rt::id<"prompt_builder_catalogs">(),
                        nb::getattr(record, rt::id<"prompt_builder_catalogs">()));
            nb::setattr(plugin, rt::id<"lmrp_catalogs">(), nb::getattr(record, rt::id<"lmrp_catalogs">()));
            rt::setitem(registry<"_builders">(self), chatbot_id, plugin);
            log_info(c, {"Successfully rebuilt pipeline builder for chatbot `", chatbot_id, "`"});
        },
        [&](nb::python_error &e) {
            log_warning(c, {"Error rebuilding plugin for chatbot `", chatbot_id, "`: ", e.value()});
        });
    return nb::none();
}

// ---- _async_rebuild_pipeline ----------------------------------------------

rt::Task async_rebuild_pipeline(rt::Call &c) {
    nb::handle self = c[0], chatbot_id = c[1], model_id = c[2];
    try {
        if (!rt::contains(registry<"_builders">(self), chatbot_id)) {
            rt::local rebuild = rt::call_method(self, rt::id<"_async_rebuild_plugin">(), chatbot_id);
            co_await rebuild;
        }
        // Asked again because the plugin rebuild logs its failures and returns normally.
        if (!rt::contains(registry<"_builders">(self), chatbot_id)) {
            log_warning(c, {"Could not rebuild pipeline builder for chatbot `", chatbot_id, "`"});
            co_return rt::none();
        }
        // A builder can be registered while the record is absent, and `_build_plugin` cannot work
        // without the record. The test turns that case into a clear warning.
        if (!rt::contains(registry<"_chatbot_configs">(self), chatbot_id)) {
            log_warning(c, {"Chatbot configuration not found for `", chatbot_id, "`"});
            co_return rt::none();
        }
        // These two outlive the block, while the record and the model list are released before the
        // build is awaited.
        rt::local plugin;
        rt::local chosen;
        {
            nb::object record = rt::getitem(registry<"_chatbot_configs">(self), chatbot_id);
            plugin = rt::getitem(registry<"_builders">(self), chatbot_id);
            nb::object models = model_entries(nb::getattr(record, rt::id<"pipeline_config">()));
            for (nb::handle entry : models) {
                // The first entry with an equal ID wins; a later one with the same ID is not
                // looked at.
                if (rt::compare(entry_model_id(entry), model_id, Py_EQ)) {
                    chosen = nb::borrow(entry);
                    break;
                }
            }
        }
        // Covers two cases: no entry matched, which leaves the handle invalid, or the matching
        // entry is itself empty.
        if (!chosen.is_valid() || !rt::truthy(chosen)) {
            log_warning(c, {"Model `", model_id, "` not found in supported models for chatbot `",
                                    chatbot_id, "` async rebuild pipeline"});
            co_return rt::none();
        }
        rt::local build;
        {
            // A list of one limits the build to the missing model. If m2 is missing from a chatbot
            // with m1, m2 and m3, the cached pipelines of m1 and m3 are left alone.
            nb::list only;
            only.append(chosen);
            // `_build_plugin` is a class method, so it is called on the class and the handler goes
            // in as its `instance` argument.
            build = rt::call_method(handler_class, rt::id<"_build_plugin">(), self, chatbot_id, only, plugin);
        }
        co_await build;
        log_info(c, {"Successfully rebuilt pipeline for chatbot `", chatbot_id, "` model `", model_id,
                             "`"});
    } catch (...) {
        rt::absorb_caught([&](nb::python_error &e) {
            log_warning(c, {"Error rebuilding pipeline for chatbot `", chatbot_id, "` model `", model_id,
                                "`: ", e.value()});
        });
    }
    co_return rt::none();
}

// ---- aget_pipeline ----------------------------------------------------------

// The hit, answered at the first send; a miss goes on in the body with the
// key made here.
nb::object aget_pipeline_hit(rt::Call &c) {
    nb::handle chatbot_id = c[1], model_id = c[2];
    // Owns the converted text for as long as `text_of_model` points to it; the handle alone would
    // not keep it alive.
    nb::object text;
    nb::handle text_of_model = model_id;
    // Keys hold the model ID as text, so an ID of 7 is looked up as `7`. An exact str is used as
    // it is, which saves the conversion on the usual path.
    if (!PyUnicode_CheckExact(model_id.ptr()))
        text_of_model = text = rt::str_of(model_id);
    bool quiet = false;
    nb::object cache = registry<"_pipeline_cache">(c[0], quiet);
    // The two halves are passed separately, so the pair is made only when this lookup gives no
    // answer.
    if (PyObject *hit = quiet ? rt::inert_pair_lookup(cache, chatbot_id, text_of_model) : nullptr)
        return nb::borrow(hit);
    nb::object key = rt::pair(chatbot_id, text_of_model);
    if (!rt::contains(cache, key)) {
        // Slot 0 must match the `carried(0)` in aget_pipeline. The empty object returned next is
        // what marks a miss, so a hit must never return one.
        c.hand_on(0, std::move(key));
        return {};
    }
    // The second look of the steps: a key's own comparison may answer otherwise.
    if (!rt::contains(registry<"_pipeline_cache">(c[0]), key))
        raise_no_pipeline(chatbot_id, model_id);
    return rt::getitem(registry<"_pipeline_cache">(c[0]), key);
}

// The miss, after the first step found no pipeline.
rt::Task aget_pipeline(rt::Call &c) {
    nb::handle self = c[0], chatbot_id = c[1], model_id = c[2];
    // The key from the first step is used again after the rebuild, so both looks into the cache
    // ask for the same pair.
    rt::local key = c.carried(0);
    log_warning(c, {"Pipeline not found for chatbot `", chatbot_id, "` model `", model_id,
                            "`, attempting to rebuild..."});
    // The ID is passed as text, in line with the text form in the key, and the call goes through
    // `self`, so an override in a subclass is used.
    rt::local rebuild =
        rt::call_method(self, rt::id<"_async_rebuild_pipeline">(), chatbot_id, rt::str_of(model_id));
    co_await rebuild;
    // The rebuild logs its failures and returns None, so only the cache can tell whether there is
    // a pipeline now. Another task may also have removed it during the await.
    if (!rt::contains(registry<"_pipeline_cache">(self), key))
        raise_no_pipeline(chatbot_id, model_id);
    co_return rt::getitem(registry<"_pipeline_cache">(self), key);
}

// ---- aget_pipeline_builder --------------------------------------------------

nb::object aget_pipeline_builder_hit(rt::Call &c) {
    bool quiet = false;
    nb::object builders = registry<"_builders">(c[0], quiet);
    if (PyObject *hit = quiet ? rt::inert_lookup(builders, c[1]) : nullptr)
        return nb::borrow(hit);
    if (!rt::contains(builders, c[1]))
        return {};
    // Looks a second time for the same reason as aget_pipeline_hit. A builder found by the first
    // test and not by this one raises at once, without a rebuild.
    if (!rt::contains(registry<"_builders">(c[0]), c[1]))
        raise_no_builder(c[1]);
    return rt::getitem(registry<"_builders">(c[0]), c[1]);
}

// The miss, after the first step found no builder.
rt::Task aget_pipeline_builder(rt::Call &c) {
    nb::handle self = c[0], chatbot_id = c[1];
    log_warning(c, {"Pipeline builder not found for chatbot `", chatbot_id,
                            "`, attempting to rebuild..."});
    // This goes through the asynchronous rebuild, where get_pipeline_builder uses the synchronous
    // one, so a miss here takes as long as building the chatbot's models one after another.
    rt::local rebuild = rt::call_method(self, rt::id<"_async_rebuild_plugin">(), chatbot_id);
    co_await rebuild;
    // The registry is the only sign of success. A builder can be present even if some of the
    // models failed, because build_plugin registers it before the first build.
    if (!rt::contains(registry<"_builders">(self), chatbot_id))
        raise_no_builder(chatbot_id);
    co_return rt::getitem(registry<"_builders">(self), chatbot_id);
}

// ---- _async_rebuild_plugin --------------------------------------------------

rt::Task async_rebuild_plugin(rt::Call &c) {
    nb::handle self = c[0], chatbot_id = c[1];
    try {
        if (!rt::contains(registry<"_chatbot_configs">(self), chatbot_id)) {
            log_warning(c, {"Chatbot configuration not found for `", chatbot_id, "`"});
            co_return rt::none();
        }
        // Kept outside the block so that the record, plugin and model list are dropped before the
        // await.
        rt::local build;
        {
            nb::object record = rt::getitem(registry<"_chatbot_configs">(self), chatbot_id);
            nb::object pipeline_type = nb::getattr(record, rt::id<"pipeline_type">());
            if (!rt::contains(registry<"_plugins">(self), pipeline_type)) {
                log_warning(c, {"Plugin not found for pipeline type `", pipeline_type, "`"});
                co_return rt::none();
            }
            nb::object plugin = rt::getitem(registry<"_plugins">(self), pipeline_type);
            nb::object models = model_entries(nb::getattr(record, rt::id<"pipeline_config">()));
            // Checked before the build, because `_build_plugin` would accept an empty list and
            // register a builder that has no pipelines.
            if (!rt::truthy(models)) {
                log_warning(c, {"No supported models found for chatbot `", chatbot_id, "`"});
                co_return rt::none();
            }
            build = rt::call_method(handler_class, rt::id<"_build_plugin">(), self, chatbot_id, models, plugin);
        }
        // Awaited within the `try`, so an error raised before the model loop, such as a record
        // deleted in the meantime, is logged here. Errors of single models are already logged
        // inside build_plugin.
        co_await build;
        log_info(c, {"Successfully rebuilt pipeline builder for chatbot `", chatbot_id, "`"});
    } catch (...) {
        rt::absorb_caught([&](nb::python_error &e) {
            log_warning(c, {"Error rebuilding plugin for chatbot `", chatbot_id, "`: ", e.value()});
        });
    }
    co_return rt::none();
}

} // namespace

// A plain `body`, so the method can be called from code that cannot await.
rt::FunctionSpec op_get_pipeline_builder(nb::handle ns) {
    return {.name = "get_pipeline_builder",
            .doc = "Get a pipeline builder instance for the given chatbot.\n\n"
                   "On a miss the builder is registered again from the chatbot's configuration; no "
                   "pipeline is built.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Returns:\n"
                   "    Plugin: The pipeline builder instance.\n\n"
                   "Raises:\n"
                   "    ValueError: If the pipeline builder is not found and could not be rebuilt.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = name_in(ns, "Plugin"),
            .body = get_pipeline_builder};
}

// get_pipeline_builder calls this method by its Python name through `self`, so the name here and
// the one in that call have to change together.
rt::FunctionSpec op_try_rebuild_plugin(nb::handle) {
    return {.name = "_try_rebuild_plugin",
            .doc = "Try to rebuild a plugin for the given chatbot.\n\n"
                   "The plugin registered for the chatbot's pipeline type becomes its builder again; no "
                   "pipeline is built. Failures are logged, never raised.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = nb::none(),
            .body = try_rebuild_plugin};
}

// aget_pipeline reaches this method by name in the same way, and passes the chatbot ID and then
// the model ID by position.
rt::FunctionSpec op_async_rebuild_pipeline(nb::handle) {
    return {.name = "_async_rebuild_pipeline",
            .doc = "Asynchronously rebuild a pipeline for the given chatbot and model.\n\n"
                   "The builder is rebuilt first when the chatbot has none. Failures are logged, never "
                   "raised.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n"
                   "    model_id (str): The model ID.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t()), rt::arg("model_id", str_t())},
            .returns = nb::none(),
            .coroutine = async_rebuild_pipeline};
}

// The two functions form one method: `first_step` answers a hit, and `coroutine` goes on after a
// miss. The coroutine relies on the key handed on by the first step, so it cannot be registered
// without it.
rt::FunctionSpec op_aget_pipeline(nb::handle ns) {
    return {.name = "aget_pipeline",
            .doc = "Get a pipeline instance for the given chatbot and model ID (async version).\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n"
                   "    model_id (str): The model ID to use for inference.\n\n"
                   "Returns:\n"
                   "    Pipeline: The pipeline instance.\n\n"
                   "Raises:\n"
                   "    ValueError: If the pipeline is not found and could not be rebuilt.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t()), rt::arg("model_id", str_t())},
            .returns = name_in(ns, "Pipeline"),
            .coroutine = aget_pipeline,
            .first_step = aget_pipeline_hit};
}

// Paired like aget_pipeline, but the coroutine takes nothing from the first step. It does assume a
// miss, since it warns and rebuilds without looking first.
rt::FunctionSpec op_aget_pipeline_builder(nb::handle ns) {
    return {.name = "aget_pipeline_builder",
            .doc = "Get a pipeline builder instance for the given chatbot (async version).\n\n"
                   "On a miss the builder is rebuilt and all of the chatbot's pipelines are built before "
                   "it is returned.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n\n"
                   "Returns:\n"
                   "    Plugin: The pipeline builder instance.\n\n"
                   "Raises:\n"
                   "    ValueError: If the pipeline builder is not found and could not be rebuilt.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = name_in(ns, "Plugin"),
            .coroutine = aget_pipeline_builder,
            .first_step = aget_pipeline_builder_hit};
}

// Both aget_pipeline_builder and async_rebuild_pipeline await this method and then test
// `_builders` themselves, so its None result must not be read as success.
rt::FunctionSpec op_async_rebuild_plugin(nb::handle) {
    return {.name = "_async_rebuild_plugin",
            .doc = "Asynchronously rebuild a plugin for the given chatbot.\n\n"
                   "The plugin registered for the chatbot's pipeline type becomes its builder again and "
                   "the pipelines of all its models are built. Failures are logged, never raised.\n\n"
                   "Args:\n"
                   "    chatbot_id (str): The chatbot ID.\n",
            .params = {rt::arg("self"), rt::arg("chatbot_id", str_t())},
            .returns = nb::none(),
            .coroutine = async_rebuild_plugin};
}

} // namespace kest_plugin::pipeline_handler
