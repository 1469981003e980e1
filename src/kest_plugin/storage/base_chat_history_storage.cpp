// placeholder until the module is written
#include "kest_plugin/modules.h"

namespace kest_plugin {

void exec_storage_base_chat_history_storage(nb::handle) {}

} // namespace kest_plugin
