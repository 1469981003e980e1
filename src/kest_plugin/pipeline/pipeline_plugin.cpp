// placeholder until the module is written
#include "kest_plugin/modules.h"

namespace kest_plugin {

void exec_pipeline_pipeline_plugin(nb::handle) {}

} // namespace kest_plugin
