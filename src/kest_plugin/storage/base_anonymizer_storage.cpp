// kest_plugin.storage.base_anonymizer_storage: the anonymizer-mapping
// storage interface that the backend implements.
#include "kest_plugin/modules.h"
#include "runtime/class_builder.h"
#include "runtime/imports.h"

namespace kest_plugin {

// Fills a module namespace with two type variables and one abstract class that fixes the method
// signatures for reading, creating and updating anonymizer mappings. No storage work happens here:
// each method is marked abstract and shares an empty body, so a backend subclass must override all
// of them before it can be instantiated. The imports run first because the type variables and the
// class are built from names read back out of the namespace, and the class is published last.
void exec_storage_base_anonymizer_storage(nb::handle ns) {
    rt::import_from(ns, "abc", {"ABC", "abstractmethod"});
    rt::import_from(ns, "typing", {"TypeVar"});

    nb::object TypeVar = rt::getitem(ns, rt::id<"TypeVar">());
    // A type variable and not a concrete record class, so each backend can use its own mapping
    // type. The chat history storage module imports this name from here, so renaming it breaks
    // that import too.
    nb::object AnonymizerMapping = rt::type_var(ns, TypeVar, "AnonymizerMapping");
    nb::object MappingDataType = rt::type_var(ns, TypeVar, "MappingDataType");

    // These handles borrow their references, which is enough because the builtin type objects live
    // as long as the interpreter.
    nb::handle str = (PyObject *) &PyUnicode_Type;
    nb::handle bool_ = (PyObject *) &PyBool_Type;
    nb::handle list = (PyObject *) &PyList_Type;
    nb::object abstract = rt::getitem(ns, rt::id<"abstractmethod">());

    rt::ClassBuilder cls(ns, "BaseAnonymizerStorage", {rt::getitem(ns, rt::id<"ABC">())},
                         "Interface for anonymizer storage that defines methods for managing "
                         "anonymizer mappings.");
    // The result is annotated as a list without None, so a conversation that has no mappings is
    // best represented by an empty list.
    cls.def({.name = "get_mappings_by_conversation_id",
             .doc = "Retrieve anonymizer mappings by conversation ID.\n\n"
                    "Args:\n"
                    "    conversation_id (str): The ID of the conversation.\n\n"
                    "Returns:\n"
                    "    list[AnonymizerMapping]: A list of anonymizer mappings associated with the "
                    "conversation ID.\n",
             .params = {rt::arg("self"), rt::arg("conversation_id", str)},
             .returns = rt::subscript(list, {AnonymizerMapping}),
             .body = rt::nothing},
            {abstract});
    // All four values are required and annotated as str, so a swapped pair is not noticed by the
    // signature. The anonymized value comes before the original one; passing them by keyword
    // avoids mixing them up.
    cls.def({.name = "create_mapping",
             .doc = "Create a new anonymizer mapping.\n\n"
                    "Args:\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    pii_type (str): The type of personally identifiable information (PII).\n"
                    "    anonymized_value (str): The anonymized value that stands for the PII.\n"
                    "    pii_value (str): The PII value itself, as it was before anonymization.\n\n"
                    "Returns:\n"
                    "    AnonymizerMapping: The created anonymizer mapping.\n",
             .params = {rt::arg("self"), rt::arg("conversation_id", str), rt::arg("pii_type", str),
                        rt::arg("anonymized_value", str), rt::arg("pii_value", str)},
             .returns = AnonymizerMapping,
             .body = rt::nothing},
            {abstract});
    // The last parameter is typed by its own variable, separate from AnonymizerMapping, so the
    // data passed for an update may have a different shape from the records that the other two
    // methods return. Nothing is returned, so a caller that needs the new state must read the
    // mappings again.
    cls.def({.name = "update_mapping",
             .doc = "Update the mappings for a specific conversation with new anonymizer mappings.\n\n"
                    "Args:\n"
                    "    conversation_id (str): The unique identifier for the conversation.\n"
                    "    is_anonymized (bool): Whether the message is anonymized.\n"
                    "    mapping_data_type (MappingDataType): A dictionary of new anonymizer mappings to\n"
                    "        use for de-anonymization.\n\n"
                    "Returns:\n"
                    "    None\n",
             .params = {rt::arg("self"), rt::arg("conversation_id", str),
                        rt::arg("is_anonymized", bool_),
                        rt::arg("mapping_data_type", MappingDataType)},
             .returns = nb::none(),
             .body = rt::nothing},
            {abstract});
    // Published under its final name only once the methods have been added, since finish produces
    // the class object from what the builder has collected.
    rt::setitem(ns, rt::id<"BaseAnonymizerStorage">(), cls.finish());
}

} // namespace kest_plugin
