// kest_plugin.pipeline.pipeline_plugin: the base class of pipeline builder
// plugins, tied to PipelineHandler.
#include "kest_plugin/modules.h"
#include "runtime/class_builder.h"
#include "runtime/coroutine.h"
#include "runtime/imports.h"

namespace kest_plugin {
namespace {

// Builds the contents of the pipeline plugin module: a generic abstract base class whose concrete
// behaviour comes from the small functions here. Each of those functions receives a call record
// and reads the instance or class from slot 0 and further arguments after it. The configuration
// functions look up two class attributes, one for a preset and one for additional settings, and
// turn the class found there into a plain dictionary through model_dump. The exec function imports
// the names first, then assembles the class, and publishes it only after passing it through the
// decorator obtained from Plugin for PipelineHandler.
nb::handle dict_t() { return (PyObject *) &PyDict_Type; }
nb::handle str_t() { return (PyObject *) &PyUnicode_Type; }

// Works on the class and not on an instance, because it is registered below with the classmethod
// decorator. The lookup follows normal Python inheritance, so a subclass that sets
// preset_config_class is seen here, while one that leaves the inherited None gets the error.
nb::object get_preset_config_class(rt::Call &c) {
    nb::handle cls = c[0];
    nb::object preset = nb::getattr(cls, rt::id<"preset_config_class">());
    // Tests for None only, so a missing preset is an error here, whereas get_config treats the
    // same state as an empty configuration. A subclass named Foo without a preset gives "Foo must
    // define a `preset_config_class` attribute."
    if (preset.is_none()) {
        nb::object name = nb::getattr(cls, rt::id<"__name__">());
        rt::raise(PyExc_NotImplementedError,
                  rt::fmt({name, " must define a `preset_config_class` attribute."}));
    }
    return preset;
}

// Shared by build and cleanup, together with the first-step function below. Both yield None, and
// they must keep agreeing, since they are two routes to the same result.
rt::Task finishes_at_once(rt::Call &) { co_return rt::none(); }
// Its answer at the first send, so that no coroutine frame is made for it.
nb::object none_at_once(rt::Call &) { return nb::none(); }

// `callee(**mapping)`: a copy of the mapping as the keyword arguments, with
// the interpreter's error for a value that is not a mapping.
nb::object call_with_mapping(nb::handle callee, nb::handle mapping) {
    // A fresh dictionary is filled, so nothing the callee does to its keyword arguments changes
    // the caller's mapping.
    nb::object kwargs = rt::check(PyDict_New());
    // Accepts a dict, a dict subclass, or an object that has a keys attribute, which is the same
    // duck typing Python uses for ** arguments. Checking before the merge allows the error to name
    // the callee.
    if (!PyDict_Check(mapping.ptr()) && !rt::optional_attr(mapping, rt::id<"keys">()).is_valid()) {
        nb::object module = rt::optional_attr(callee, rt::id<"__module__">());
        nb::object qualname = rt::optional_attr(callee, rt::id<"__qualname__">());
        nb::object type_name = nb::getattr(mapping.type(), rt::id<"__name__">());
        // The module prefix is left out when it is missing, None or "builtins". For a class C in
        // module m and a list argument, the message reads "m.C() argument after ** must be a
        // mapping, not list"; for a builtin callee only the qualified name appears before the
        // parentheses.
        nb::str where = (module.is_valid() && !module.is_none() && !module.equal(nb::str("builtins")))
                            ? rt::fmt({module, ".", qualname})
                            : rt::fmt({qualname});
        rt::raise(PyExc_TypeError,
                  rt::fmt({where, "() argument after ** must be a mapping, not ", type_name}));
    }
    // The last argument makes later keys override earlier ones. The target starts empty, so this
    // matters only if the mapping itself yields a key twice.
    rt::check(PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1));
    nb::object args = rt::check(PyTuple_New(0));
    return rt::check(PyObject_Call(callee.ptr(), args.ptr(), kwargs.ptr()));
}

// Feeds the whole pipeline configuration to the additional config class as keyword arguments, then
// dumps the resulting model. When no class is set, the argument is not looked at, so even a value
// that is not a mapping gives an empty dictionary instead of an error.
nb::object build_additional_runtime_config(rt::Call &c) {
    nb::object config_class = nb::getattr(c[0], rt::id<"additional_config_class">());
    if (!rt::truthy(config_class))
        return nb::dict();
    nb::object model = call_with_mapping(config_class, c[1]);
    // Fields that are None are dropped from the result. With plain fields a and b holding 1 and
    // None, the caller receives only a with 1, so it must read b as possibly absent.
    return rt::call_kw<"exclude_none">(nb::getattr(model, rt::id<"model_dump">()), Py_True);
}

// Takes no configuration from the caller: the result holds just the defaults of the preset class.
nb::object get_config(rt::Call &c) {
    nb::object preset = nb::getattr(c[0], rt::id<"preset_config_class">());
    if (!rt::truthy(preset))
        return nb::dict();
    // The preset class is called without arguments, so a preset with a required field raises here.
    // Unlike the additional runtime configuration, this dump keeps fields whose value is None.
    return rt::call_method(rt::call(preset), rt::id<"model_dump">());
}

} // namespace

void exec_pipeline_pipeline_plugin(nb::handle ns) {
    // The imports must come first, because the lookups below read these names back out of the
    // namespace.
    rt::import_from(ns, "abc", {"ABC", "abstractmethod"});
    rt::import_from(ns, "typing", {"Any", "Generic", "Type", "TypeVar"});
    rt::import_from(ns, "wern_core.plugin.plugin", {"Plugin"});
    rt::import_from(ns, "kest_inference.catalog.catalog", {"BaseCatalog"});
    rt::import_from(ns, "kest_pipeline.pipeline.pipeline", {"Pipeline"});
    rt::import_from(ns, "kest_plugin.pipeline.pipeline_handler", {"PipelineHandler"});

    auto name = [&](const char *n) { return rt::getitem(ns, nb::str(n)); };
    nb::object TypeVar = name("TypeVar");
    nb::object PipelineState = rt::type_var(ns, TypeVar, "PipelineState");
    nb::dict preset_bound;
    // The bounds are given as strings, which typing keeps as forward references, so neither class
    // needs to be imported for the type variables to be created.
    preset_bound["bound"] = "BasePipelinePresetConfig";
    nb::object PipelinePresetConfig = rt::type_var(ns, TypeVar, "PipelinePresetConfig", preset_bound);
    nb::dict runtime_bound;
    runtime_bound["bound"] = "BaseModel";
    nb::object PipelineRuntimeConfig =
        rt::type_var(ns, TypeVar, "PipelineRuntimeConfig", runtime_bound);

    nb::object Any = name("Any");
    nb::object Type = name("Type");
    nb::object str_any = rt::subscript(dict_t(), {str_t(), Any});
    nb::object abstract = name("abstractmethod");

    // The decorator expression is evaluated before the class body runs.
    nb::object bind_to_handler =
        rt::call_method(name("Plugin"), rt::id<"for_handler">(), name("PipelineHandler"));

    // The generic base takes only the state and preset variables; PipelineRuntimeConfig appears
    // just in the annotation of additional_config_class. ABC supplies the metaclass that refuses
    // to create instances while abstract methods remain.
    rt::ClassBuilder cls(
        ns, "PipelineBuilderPlugin",
        {name("Plugin"), rt::subscript(name("Generic"), {PipelineState, PipelinePresetConfig}),
         name("ABC")},
        "Base class for pipeline builder plugins.\n\n"
        "This class combines the Plugin architecture with the Pipeline Builder functionality.\n\n"
        "Attributes:\n"
        "    name (str): The name of the plugin, which is its pipeline type.\n"
        "    description (str): The description of the plugin.\n"
        "    version (str): The version of the plugin.\n"
        "    catalog (BaseCatalog[Any]): The catalog instance.\n"
        "    additional_config_class (Type[PipelineRuntimeConfig] | None): The additional runtime\n"
        "        configuration class, a Pydantic model class.\n"
        "    preset_config_class (Type[PipelinePresetConfig] | None): The preset configuration\n"
        "        class, derived from BasePipelinePresetConfig.\n");
    // An annotation without a value: this class gives no default for name, and catalog below is
    // declared the same way. The attributes added with set do carry defaults that subclasses may
    // override.
    cls.annotate("name", str_t());
    cls.set("description", str_t(), nb::str("Pipeline builder plugin"));
    cls.set("version", str_t(), nb::str("0.0.0"));
    cls.annotate("catalog", rt::subscript(name("BaseCatalog"), {Any}));
    cls.set("additional_config_class",
            rt::union_of(rt::subscript(Type, {PipelineRuntimeConfig}), Py_None), Py_None);
    cls.set("preset_config_class",
            rt::union_of(rt::subscript(Type, {PipelinePresetConfig}), Py_None), Py_None);

    cls.def({.name = "get_preset_config_class",
             .doc = "Get the preset_config_class.\n\n"
                    "Returns:\n"
                    "    Type[PipelinePresetConfig]: The preset configuration class.\n\n"
                    "Raises:\n"
                    "    NotImplementedError: If the preset_config_class attribute is not defined.\n",
             .params = {rt::arg("cls")},
             .returns = rt::subscript(Type, {PipelinePresetConfig}),
             .body = get_preset_config_class},
            {rt::builtin("classmethod")});
    // This method and build are the two abstract ones, so a concrete plugin must override both
    // before it can be instantiated.
    cls.def({.name = "build_initial_state",
             .doc = "Build the initial pipeline state.\n\n"
                    "Args:\n"
                    "    request_config (dict[str, Any]): The request configuration.\n"
                    "    pipeline_config (dict[str, Any]): The pipeline configuration.\n"
                    "    **kwargs (Any): Additional state arguments.\n\n"
                    "Returns:\n"
                    "    PipelineState: The initial pipeline state.\n",
             .params = {rt::arg("self"), rt::arg("request_config", str_any),
                        rt::arg("pipeline_config", str_any), rt::kwargs("kwargs", Any)},
             .returns = PipelineState,
             .body = rt::nothing},
            {abstract});
    // A coroutine method, so callers await it, and an override should be asynchronous as well. The
    // result supplied here is None despite the Pipeline annotation; a real pipeline comes from the
    // override.
    cls.def({.name = "build",
             .doc = "Build a pipeline instance.\n\n"
                    "Args:\n"
                    "    pipeline_config (dict[str, Any]): The pipeline configuration, including the\n"
                    "        model name and other settings.\n\n"
                    "Returns:\n"
                    "    Pipeline: The built pipeline.\n",
             .params = {rt::arg("self"), rt::arg("pipeline_config", str_any)},
             .returns = name("Pipeline"),
             .coroutine = finishes_at_once,
             .first_step = none_at_once},
            {abstract});
    // Not abstract, so a plugin that holds no resources can inherit it. It still has to be awaited
    // like build.
    cls.def({.name = "cleanup",
             .doc = "Cleanup the pipeline resources, if needed.",
             .params = {rt::arg("self")},
             .coroutine = finishes_at_once,
             .first_step = none_at_once});
    cls.def({.name = "build_additional_runtime_config",
             .doc = "Build additional runtime configuration.\n\n"
                    "Args:\n"
                    "    pipeline_config (dict[str, Any]): The pipeline configuration.\n\n"
                    "Returns:\n"
                    "    dict[str, Any]: The additional runtime configuration, without the fields\n"
                    "        whose value is None.\n",
             .params = {rt::arg("self"), rt::arg("pipeline_config", str_any)},
             .returns = str_any,
             .body = build_additional_runtime_config});
    cls.def({.name = "get_config",
             .doc = "Get the pipeline configuration.\n\n"
                    "Returns:\n"
                    "    dict[str, Any]: The default preset configuration of the plugin, or an empty\n"
                    "        mapping when no preset configuration class is set.\n",
             .params = {rt::arg("self")},
             .returns = str_any,
             .body = get_config});

    // The decorator is applied to the finished class, and its return value is what importers of
    // PipelineBuilderPlugin receive.
    nb::object plugin_base = rt::call(bind_to_handler, cls.finish());
    rt::setitem(ns, nb::str("PipelineBuilderPlugin"), plugin_base);
}

} // namespace kest_plugin
