// placeholder, replaced by the real operations
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace { rt::Task stub(rt::Call &c) { rt::local x = nb::borrow(c[1]); nb::object r = co_await x; co_return r; } }

rt::FunctionSpec op_create_injections(nb::handle) { return {.name = "create_injections", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_initialize_plugin(nb::handle) { return {.name = "initialize_plugin", .params = {rt::arg("self"), rt::arg("a", Py_None, Py_None), rt::arg("b", Py_None, Py_None)}, .body = rt::nothing}; }
rt::FunctionSpec op_ainitialize_plugin(nb::handle) { return {.name = "ainitialize_plugin", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_acleanup_plugins(nb::handle) { return {.name = "acleanup_plugins", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_build_plugin(nb::handle) { return {.name = "_build_plugin", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }

} // namespace kest_plugin::pipeline_handler
