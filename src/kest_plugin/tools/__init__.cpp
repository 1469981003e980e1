// kest_plugin.tools: re-exports the tool plugin decorators for loaders.
#include "kest_plugin/modules.h"
#include "runtime/imports.h"

namespace kest_plugin {

void exec_tools(nb::handle ns) {
    rt::import_from(ns, "kest_plugin.tools.decorators",
                    {"get_plugin_metadata", "is_tool_plugin", "tool_plugin"});
    nb::list all;
    all.append(nb::str("tool_plugin"));
    all.append(nb::str("is_tool_plugin"));
    all.append(nb::str("get_plugin_metadata"));
    rt::setitem(ns, rt::id<"__all__">(), all);
}

} // namespace kest_plugin
