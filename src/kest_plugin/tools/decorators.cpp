// placeholder until the module is written
#include "kest_plugin/modules.h"

namespace kest_plugin {

void exec_tools_decorators(nb::handle) {}

} // namespace kest_plugin
