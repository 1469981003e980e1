// The modules of the package, each filled by the file of the same path.
#pragma once

#include "runtime/module_finder.h"

namespace kest_plugin {

void exec_config_app_config(nb::handle ns);
void exec_config_constant(nb::handle ns);
void exec_storage_base_anonymizer_storage(nb::handle ns);
void exec_storage_base_chat_history_storage(nb::handle ns);
void exec_pipeline_base_pipeline_preset_config(nb::handle ns);
void exec_pipeline_pipeline_handler(nb::handle ns);
void exec_pipeline_pipeline_plugin(nb::handle ns);
void exec_tools(nb::handle ns);
void exec_tools_decorators(nb::handle ns);

extern const rt::ModuleRow modules[];
extern const std::size_t module_count;

} // namespace kest_plugin
