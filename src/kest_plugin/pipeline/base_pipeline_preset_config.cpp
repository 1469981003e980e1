// kest_plugin.pipeline.base_pipeline_preset_config: the model from which
// pipeline builder plugins derive their preset configuration classes.
#include "kest_plugin/modules.h"
#include "runtime/class_builder.h"
#include "runtime/imports.h"

namespace kest_plugin {

// Fills the module namespace with the pydantic model that preset configurations derive from. The
// imports supply the base class and two of the annotation types, the fields are declared one by
// one, and the finished class is stored under its name.
void exec_pipeline_base_pipeline_preset_config(nb::handle ns) {
    rt::import_from(ns, "typing", {"Any"});
    rt::import_from(ns, "pydantic", {"BaseModel"});
    rt::import_from(ns, "kest_plugin.config.constant", {"SearchType"});

    // These handles borrow the interpreter's static built-in types, so they own no reference and
    // need no release.
    nb::handle str = (PyObject *) &PyUnicode_Type;
    nb::handle bool_ = (PyObject *) &PyBool_Type;
    nb::handle dict = (PyObject *) &PyDict_Type;
    nb::handle list = (PyObject *) &PyList_Type;
    // Taken from the namespace rather than from C++, so these lookups depend on the imports above
    // having run.
    nb::object Any = rt::getitem(ns, rt::id<"Any">());
    nb::object SearchType = rt::getitem(ns, rt::id<"SearchType">());

    rt::ClassBuilder cls(ns, "BasePipelinePresetConfig", {rt::getitem(ns, rt::id<"BaseModel">())},
                         "A Pydantic model representing the base preset configuration of all pipelines.\n\n"
                         "Attributes:\n"
                         "    pipeline_preset_id (str): The pipeline preset id.\n"
                         "    supported_models (dict[str, Any]): The supported models.\n"
                         "    supported_agents (list[str]): The supported agents.\n"
                         "    support_pii_anonymization (bool): Whether the pipeline supports pii "
                         "anonymization.\n"
                         "    support_multimodal (bool): Whether the pipeline supports multimodal.\n"
                         "    use_docproc (bool): Whether to use the document processor.\n"
                         "    search_types (list[SearchType]): The supported search types.\n");
    // Pydantic keeps the fields in the order they are annotated. None has a default, so a preset
    // must supply every one of them.
    cls.annotate("pipeline_preset_id", str);
    cls.annotate("supported_models", rt::subscript(dict, {str, Any}));
    cls.annotate("supported_agents", rt::subscript(list, {str}));
    cls.annotate("support_pii_anonymization", bool_);
    cls.annotate("support_multimodal", bool_);
    cls.annotate("use_docproc", bool_);
    // Pydantic turns plain values into members here: ["smart"] becomes [SearchType.SMART], while a
    // string that names no mode fails validation.
    cls.annotate("search_types", rt::subscript(list, {SearchType}));
    rt::setitem(ns, rt::id<"BasePipelinePresetConfig">(), cls.finish());
}

} // namespace kest_plugin
