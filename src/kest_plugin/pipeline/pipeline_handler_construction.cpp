// placeholder, replaced by the real operations
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace { rt::Task stub(rt::Call &c) { rt::local x = nb::borrow(c[1]); nb::object r = co_await x; co_return r; } }

rt::FunctionSpec op_init(nb::handle) { return {.name = "__init__", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_get_pipeline_config(nb::handle) { return {.name = "get_pipeline_config", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_get_pipeline_type(nb::handle) { return {.name = "get_pipeline_type", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_get_use_docproc(nb::handle) { return {.name = "get_use_docproc", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_get_max_file_size(nb::handle) { return {.name = "get_max_file_size", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_prepare_pipelines(nb::handle) { return {.name = "_prepare_pipelines", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_validate_pipeline(nb::handle) { return {.name = "_validate_pipeline", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }

} // namespace kest_plugin::pipeline_handler
