// The table of modules served from the extension file: one row per module.
#include "kest_plugin/modules.h"

namespace kest_plugin {

// Describes the whole package as data: each row holds a dotted name, whether it is a package, its
// documentation string and the function that fills its namespace. The package entry point hands
// the table and its length to the runtime, which serves the modules from it. A null function marks
// a package with nothing to run beyond its documentation; `kest_plugin.tools` is a package that
// does have a body. A new module needs a row here and its function declared in modules.h.
const rt::ModuleRow modules[] = {
    {"kest_plugin", true, "Main module for kest_plugin.", nullptr},
    {"kest_plugin.config", true, "Module for kest_plugin config.", nullptr},
    {"kest_plugin.config.app_config", false,
     "Configuration schema for the KEST backend.\n\n"
     "Defines the application configuration model that holds every chatbot of the backend.",
     exec_config_app_config},
    {"kest_plugin.config.constant", false,
     "Constants for the API.\n\nDefines the search modes in which a chatbot can answer.",
     exec_config_constant},
    {"kest_plugin.pipeline", true, "Module for kest_plugin pipeline.", nullptr},
    {"kest_plugin.pipeline.base_pipeline_preset_config", false,
     "Base Pipeline Preset Config.\n\n"
     "Defines the base model of the preset configurations of pipeline builder plugins.",
     exec_pipeline_base_pipeline_preset_config},
    {"kest_plugin.pipeline.pipeline_handler", false,
     "Pipeline handler for pipeline builder plugins.\n\n"
     "This module provides the handler that manages pipeline builder plugins and the services "
     "they need.",
     exec_pipeline_pipeline_handler},
    {"kest_plugin.pipeline.pipeline_plugin", false,
     "Base Pipeline Builder Plugin.\n\n"
     "This module defines the base class for pipeline builder plugins.",
     exec_pipeline_pipeline_plugin},
    {"kest_plugin.storage", true, "Module for kest_plugin storage interface.", nullptr},
    {"kest_plugin.storage.base_anonymizer_storage", false,
     "Interface for Anonymizer Storage.\n\n"
     "Defines the contract through which the backend keeps anonymizer mappings.",
     exec_storage_base_anonymizer_storage},
    {"kest_plugin.storage.base_chat_history_storage", false,
     "Interface for Chat History Storage.\n\n"
     "Defines the contract that the backend's chat-history store fulfils.",
     exec_storage_base_chat_history_storage},
    {"kest_plugin.tools", true,
     "Tool plugin system for KEST Agents.\n\n"
     "Re-exports the decorators that mark tool classes as tool plugins.",
     exec_tools},
    {"kest_plugin.tools.decorators", false,
     "Tool Plugin Decorators for External Use.\n\n"
     "Adds metadata to tool classes so that loaders can discover them; the decorators connect\n"
     "them to no registration system.",
     exec_tools_decorators},
};

// The length follows the rows, so adding one needs no other edit. It has to be computed here,
// where the array's size is known: the header declares `modules` without a bound, and sizeof would
// not compile on that.
const std::size_t module_count = sizeof(modules) / sizeof(modules[0]);

} // namespace kest_plugin
