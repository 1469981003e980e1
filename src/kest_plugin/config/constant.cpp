// kest_plugin.config.constant: the search modes.
#include "kest_plugin/modules.h"
#include "runtime/class_builder.h"
#include "runtime/imports.h"

namespace kest_plugin {

// Fills the module namespace with a single string enumeration of the search modes, built as a
// class body and published once it is finished.
void exec_config_constant(nb::handle ns) {
    rt::import_from(ns, "enum", {"StrEnum"});

    rt::ClassBuilder cls(ns, "SearchType", {rt::getitem(ns, rt::id<"StrEnum">())},
                         "The type of search to perform.\n\n"
                         "Attributes:\n"
                         "    NORMAL: The answer comes from the chatbot's own knowledge.\n"
                         "    SMART: Knowledge search: more relevant information is drawn from the user's\n"
                         "        stored documents and knowledge base. No agents are available in this mode.\n"
                         "    WEB: Web search: more relevant information is drawn from the web, with\n"
                         "        real-time data. Agent selection is not available in this mode.\n");
    // An enum takes its members from the body when the class is created, so they are set before
    // finish(). Each is also a str: SMART equals "smart", and SearchType("smart") returns SMART.
    cls.set("NORMAL", nb::str("normal"));
    cls.set("SMART", nb::str("smart"));
    cls.set("WEB", nb::str("web"));
    rt::setitem(ns, rt::id<"SearchType">(), cls.finish());
}

} // namespace kest_plugin
