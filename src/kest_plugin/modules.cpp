// The table of modules served from the extension file: one row per module.
#include "kest_plugin/modules.h"

namespace kest_plugin {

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
    {"kest_plugin.storage", true, "Module for kest_plugin storage interface.", nullptr},
};

const std::size_t module_count = sizeof(modules) / sizeof(modules[0]);

} // namespace kest_plugin
