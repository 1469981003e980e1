// placeholder until the module is written
#include "kest_plugin/modules.h"

namespace kest_plugin {

void exec_pipeline_base_pipeline_preset_config(nb::handle) {}

} // namespace kest_plugin
