// placeholder, replaced by the real operations
#include "kest_plugin/pipeline/pipeline_handler.h"

namespace kest_plugin::pipeline_handler {

namespace { rt::Task stub(rt::Call &c) { rt::local x = nb::borrow(c[1]); nb::object r = co_await x; co_return r; } }

rt::FunctionSpec op_create_chatbot(nb::handle) { return {.name = "create_chatbot", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_delete_chatbot(nb::handle) { return {.name = "delete_chatbot", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }
rt::FunctionSpec op_update_chatbots(nb::handle) { return {.name = "update_chatbots", .params = {rt::arg("self"), rt::arg("a"), rt::arg("b", Py_None, Py_None)}, .coroutine = stub}; }

} // namespace kest_plugin::pipeline_handler
