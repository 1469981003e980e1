// placeholder, replaced by the real operations
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace { rt::Task stub(rt::Call &c) { rt::local x = nb::borrow(c[1]); nb::object r = co_await x; co_return r; } }

rt::FunctionSpec op_get_pipeline_builder(nb::handle) { return {.name = "get_pipeline_builder", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_try_rebuild_plugin(nb::handle) { return {.name = "_try_rebuild_plugin", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_async_rebuild_pipeline(nb::handle) { return {.name = "_async_rebuild_pipeline", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_aget_pipeline(nb::handle) { return {.name = "aget_pipeline", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_aget_pipeline_builder(nb::handle) { return {.name = "aget_pipeline_builder", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_async_rebuild_plugin(nb::handle) { return {.name = "_async_rebuild_plugin", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }

} // namespace kest_plugin::pipeline_handler
