// kest_plugin.storage.base_chat_history_storage: the chat-history storage
// interface that the backend implements, with the message roles and the
// conversation-document statuses it stores.
#include "kest_plugin/modules.h"
#include "runtime/class_builder.h"
#include "runtime/imports.h"

namespace kest_plugin {

// Fills a module namespace with two string enumerations, several type variables and an abstract
// class whose signatures form the contract for conversations, messages, documents and feedback.
// The order matters: imports come first, then the enumerations, because the default status of a
// new document is read from the published DocumentStatus. Annotations used more than once are
// built up front and shared by the method definitions. The interface methods are abstract,
// synchronous and without behaviour of their own, and each ends in an open set of keyword
// arguments through which a backend can take extra values.
void exec_storage_base_chat_history_storage(nb::handle ns) {
    rt::import_from(ns, "abc", {"ABC", "abstractmethod"});
    rt::import_from(ns, "datetime", {"datetime"});
    rt::import_from(ns, "enum", {"StrEnum"});
    rt::import_from(ns, "typing", {"Any"});
    // TypeVar comes from typing_extensions here, while the anonymizer storage module takes it from
    // typing.
    rt::import_from(ns, "typing_extensions", {"TypeVar"});
    // Reuses the type variable of the anonymizer storage module instead of making a second one
    // with the same name, so importing this module also loads that one.
    rt::import_from(ns, "kest_plugin.storage.base_anonymizer_storage", {"AnonymizerMapping"});

    nb::object TypeVar = rt::getitem(ns, rt::id<"TypeVar">());
    // These three stand for the backend's own record types. The interface refers to them only in
    // annotations, so it puts no demand on their fields.
    nb::object Conversation = rt::type_var(ns, TypeVar, "Conversation");
    nb::object Message = rt::type_var(ns, TypeVar, "Message");
    nb::object ConversationDocument = rt::type_var(ns, TypeVar, "ConversationDocument");
    nb::object StrEnum = rt::getitem(ns, rt::id<"StrEnum">());

    {
        // Members of a StrEnum are strings themselves, so MessageRole.USER compares equal to
        // "USER". The role values are upper case, unlike the status values below, and comparison
        // is case-sensitive: "user" does not match.
        rt::ClassBuilder cls(ns, "MessageRole", {StrEnum}, "Enum for Message Type.");
        cls.set("USER", nb::str("USER"));
        cls.set("AI", nb::str("AI"));
        rt::setitem(ns, rt::id<"MessageRole">(), cls.finish());
    }
    {
        // The values are lower case while the member names are upper case. Stored text should
        // match the value, so DocumentStatus("done") finds the member and DocumentStatus("DONE")
        // raises ValueError.
        rt::ClassBuilder cls(ns, "DocumentStatus", {StrEnum}, "Enum for ConversationDocument Status.");
        cls.set("PROCESSING", nb::str("processing"));
        cls.set("DONE", nb::str("done"));
        cls.set("FAILED", nb::str("failed"));
        // Has to be in the namespace before the default status is looked up further down.
        rt::setitem(ns, rt::id<"DocumentStatus">(), cls.finish());
    }

    // Borrowed handles to None and the builtin types, which outlive this function. The local names
    // shadow no Python object; they only keep the signatures below readable.
    nb::handle none = Py_None;
    nb::handle str = (PyObject *) &PyUnicode_Type;
    nb::handle int_ = (PyObject *) &PyLong_Type;
    nb::handle bool_ = (PyObject *) &PyBool_Type;
    nb::handle list = (PyObject *) &PyList_Type;
    nb::handle dict = (PyObject *) &PyDict_Type;
    nb::object Any = rt::getitem(ns, rt::id<"Any">());
    nb::object datetime = rt::getitem(ns, rt::id<"datetime">());
    nb::object AnonymizerMapping = rt::getitem(ns, rt::id<"AnonymizerMapping">());
    nb::object abstract = rt::getitem(ns, rt::id<"abstractmethod">());

    // Each of these annotation objects is created once and then used by several signatures, so a
    // change here affects every method that mentions it.
    nb::object list_str = rt::subscript(list, {str});
    nb::object list_any = rt::subscript(list, {Any});
    nb::object list_message = rt::subscript(list, {Message});
    nb::object list_mapping = rt::subscript(list, {AnonymizerMapping});
    nb::object dict_str_any = rt::subscript(dict, {str, Any});
    nb::object str_or_none = rt::union_of(str, none);
    nb::object int_or_none = rt::union_of(int_, none);
    // One string object serves as the default for both query and file_hash. Strings are immutable,
    // so sharing it between methods and calls is harmless.
    nb::object empty = nb::str("");
    // A plain text, so that back ends storing it see no enumeration member.
    nb::object processing = nb::getattr(
        nb::getattr(rt::getitem(ns, rt::id<"DocumentStatus">()), rt::id<"PROCESSING">()),
        rt::id<"value">());

    // Leaves self without an annotation, as is usual in Python signatures.
    auto self = [] { return rt::arg("self"); };
    // Makes the trailing **kwargs entry, annotated with Any. It has to be the last parameter in a
    // list, because Python allows nothing after it. Since it accepts unknown names, a misspelled
    // optional argument raises no error and simply ends up in kwargs.
    auto extra = [&] { return rt::kwargs("kwargs", Any); };

    // ABC makes the abstract markers effective: a backend that misses even one of the methods
    // below cannot be instantiated, so adding an abstract method here obliges each concrete
    // backend to implement it.
    rt::ClassBuilder cls(ns, "BaseChatHistoryStorage", {rt::getitem(ns, rt::id<"ABC">())},
                         "Interface for chat history storage that defines methods for managing chat "
                         "conversations and messages.");
    // The title and the chatbot are both required. The new conversation's ID is not among the
    // named parameters, so the caller learns it from the returned record.
    cls.def({.name = "create_conversation",
             .doc = "Create a new conversation.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_title (str): The title of the conversation.\n"
                    "    chatbot_id (str): The ID of the chatbot.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    Conversation: The created conversation.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_title", str),
                        rt::arg("chatbot_id", str), extra()},
             .returns = Conversation,
             .body = rt::nothing},
            {abstract});
    // Absence is a normal answer here: the return annotation includes None, so callers must check
    // before using the conversation.
    cls.def({.name = "get_conversation",
             .doc = "Retrieve a specific conversation by its ID.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    Conversation | None: The conversation, or None when there is none.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_id", str), extra()},
             .returns = rt::union_of(Conversation, none),
             .body = rt::nothing},
            {abstract});
    // Only user_id is required. The filters and paging values can be left out separately, and None
    // for chatbot_ids, cursor or limit means that the caller supplied none. The signature returns
    // just a list, with no next cursor beside it, so a caller that pages has to get the following
    // cursor by a convention agreed with the backend.
    cls.def({.name = "get_conversations",
             .doc = "Retrieve a list of conversations for a user.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    query (str, optional): A search text that filters the conversations. "
                    "Defaults to \"\".\n"
                    "    chatbot_ids (list[str] | None, optional): A list of chatbot IDs that filters the\n"
                    "        conversations. Defaults to None.\n"
                    "    cursor (str | None, optional): The pagination cursor. Defaults to None.\n"
                    "    limit (int | None, optional): The largest number of conversations to return.\n"
                    "        Defaults to None.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    list[Conversation]: The user's conversations.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("query", str, empty),
                        rt::arg("chatbot_ids", rt::union_of(list_str, none), none),
                        rt::arg("cursor", str_or_none, none), rt::arg("limit", int_or_none, none),
                        extra()},
             .returns = rt::subscript(list, {Conversation}),
             .body = rt::nothing},
            {abstract});
    // The return annotation has no None, unlike get_conversation, so a backend has no declared
    // return value for an unknown conversation.
    cls.def({.name = "rename_conversation",
             .doc = "Rename an existing conversation.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    new_title (str): The new title of the conversation.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    Conversation: The updated conversation.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_id", str),
                        rt::arg("new_title", str), extra()},
             .returns = Conversation,
             .body = rt::nothing},
            {abstract});
    // Removes a single conversation. Its plural neighbour has the same shape, with a chatbot ID
    // where this one takes a conversation ID; both are strings, so the signature does not catch a
    // mix-up.
    cls.def({.name = "delete_conversation",
             .doc = "Delete a conversation by its ID.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    None\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_id", str), extra()},
             .returns = nb::none(),
             .body = rt::nothing},
            {abstract});
    // The scope is one user and one chatbot together, given by two required IDs, and not a list of
    // conversations as the plural name might suggest.
    cls.def({.name = "delete_conversations",
             .doc = "Delete all conversations associated with a chatbot.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    chatbot_id (str): The ID of the chatbot.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    None\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("chatbot_id", str), extra()},
             .returns = nb::none(),
             .body = rt::nothing},
            {abstract});
    // Despite the singular name, it takes and returns a list. The attachments may be None but have
    // no default, so they must always be passed: leaving them out raises TypeError, while
    // attachments=None is accepted. The items are annotated as Any going in and as Message coming
    // out, so callers should continue with the returned records.
    cls.def({.name = "save_message",
             .doc = "Save a list of messages to a conversation.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    message_list (list[Any]): The messages to save.\n"
                    "    attachments (dict[str, Any] | None): The attachments associated with the "
                    "messages.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    list[Message]: The saved messages.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_id", str),
                        rt::arg("message_list", list_any),
                        rt::arg("attachments", rt::union_of(dict_str_any, none)), extra()},
             .returns = list_message,
             .body = rt::nothing},
            {abstract});
    // Needs only the message ID, without the user or conversation that get_messages requires. The
    // annotation promises a Message and does not include None, so a missing message is not
    // declared as an ordinary result.
    cls.def({.name = "get_message_by_id",
             .doc = "Retrieve a specific message by its ID.\n\n"
                    "Args:\n"
                    "    message_id (str): The ID of the message.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    Message: The message.\n",
             .params = {self(), rt::arg("message_id", str), extra()},
             .returns = Message,
             .body = rt::nothing},
            {abstract});
    // The contract does not say in which order the messages come back or what happens to unknown
    // IDs. Callers should match results by ID and not by position: asking for three IDs does not
    // guarantee three items.
    cls.def({.name = "get_messages_by_ids",
             .doc = "Retrieve messages by their IDs.\n\n"
                    "Args:\n"
                    "    message_ids (list[str]): The IDs of the messages.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    list[Message]: The messages with those IDs.\n",
             .params = {self(), rt::arg("message_ids", list_str), extra()},
             .returns = list_message,
             .body = rt::nothing},
            {abstract});
    // The limit and the timestamp bound are independent and both may be omitted. Whether a message
    // exactly at max_timestamp is included, and which messages a limit keeps, is left to the
    // backend, so callers should not build on either.
    cls.def({.name = "get_messages",
             .doc = "Retrieve messages from a conversation.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    limit (int | None, optional): The largest number of messages to return.\n"
                    "        Defaults to None.\n"
                    "    max_timestamp (datetime | None, optional): The maximum timestamp for the "
                    "messages.\n"
                    "        Defaults to None.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    list[Message]: The messages of the conversation.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_id", str),
                        rt::arg("limit", int_or_none, none),
                        rt::arg("max_timestamp", rt::union_of(datetime, none), none), extra()},
             .returns = list_message,
             .body = rt::nothing},
            {abstract});
    // The trailing underscore belongs to the keyword name. A call with metadata={...} puts that
    // value into kwargs and then fails with TypeError because metadata_ is missing; overrides
    // should keep the spelling so that keyword callers continue to work. Whether the new data is
    // merged with the old or replaces it is not fixed by the signature.
    cls.def({.name = "update_message_metadata",
             .doc = "Update the metadata of a message.\n\n"
                    "Args:\n"
                    "    message_id (str): The ID of the message.\n"
                    "    metadata_ (dict[str, Any]): The metadata to update the message with.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    Message: The updated message.\n",
             .params = {self(), rt::arg("message_id", str), rt::arg("metadata_", dict_str_any),
                        extra()},
             .returns = Message,
             .body = rt::nothing},
            {abstract});
    // Here chatbot_ids is a required list, whereas get_conversations accepts None for it and has a
    // default. Both lists hold strings and stand next to each other, so passing them by keyword is
    // clearer.
    cls.def({.name = "delete_messages",
             .doc = "Delete messages by their IDs.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    message_ids (list[str]): The IDs of the messages to delete.\n"
                    "    chatbot_ids (list[str]): The IDs of the chatbots associated with the "
                    "messages.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    None\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("message_ids", list_str),
                        rt::arg("chatbot_ids", list_str), extra()},
             .returns = nb::none(),
             .body = rt::nothing},
            {abstract});
    // Only the conversation ID is required; a call that gives nothing else passes the plain text
    // "processing" as the status. The parameter is annotated as str, so other statuses are best
    // passed as the value of a DocumentStatus member, to keep one form in storage.
    cls.def({.name = "create_conversation_document",
             .doc = "Create a new conversation document.\n\n"
                    "Args:\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    status (str, optional): The status of the document. Defaults to \"processing\".\n"
                    "    file_hash (str, optional): The hash of the file. Defaults to \"\".\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    ConversationDocument: The created conversation document.\n",
             .params = {self(), rt::arg("conversation_id", str), rt::arg("status", str, processing),
                        rt::arg("file_hash", str, empty), extra()},
             .returns = ConversationDocument,
             .body = rt::nothing},
            {abstract});
    // Looks up by document ID alone. As with get_message_by_id, None is not part of the declared
    // result.
    cls.def({.name = "get_conversation_document",
             .doc = "Retrieve a conversation document by its ID.\n\n"
                    "Args:\n"
                    "    document_id (str): The ID of the document.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    ConversationDocument: The conversation document.\n",
             .params = {self(), rt::arg("document_id", str), extra()},
             .returns = ConversationDocument,
             .body = rt::nothing},
            {abstract});
    // None of the named parameters has a default, so each call states the status, chunk count,
    // message and object key together. Passing None for message or object_key is allowed but must
    // be explicit; for example, a call that gives only a document ID and "done" raises TypeError.
    // The contract does not say whether None clears a stored value or leaves it alone.
    cls.def({.name = "update_conversation_document",
             .doc = "Update a conversation document.\n\n"
                    "Args:\n"
                    "    document_id (str): The ID of the document.\n"
                    "    status (str): The status of the document.\n"
                    "    number_of_chunks (int): The number of chunks of the document.\n"
                    "    message (str | None): The message associated with the document.\n"
                    "    object_key (str | None): The object key of the document.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    ConversationDocument: The updated conversation document.\n",
             .params = {self(), rt::arg("document_id", str), rt::arg("status", str),
                        rt::arg("number_of_chunks", int_), rt::arg("message", str_or_none),
                        rt::arg("object_key", str_or_none), extra()},
             .returns = ConversationDocument,
             .body = rt::nothing},
            {abstract});
    // Feedback is free text tied to one user and one message. Nothing is returned, and the
    // signature does not settle whether a second call for the same pair replaces the first.
    cls.def({.name = "save_feedback",
             .doc = "Save feedback for a message.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    message_id (str): The ID of the message.\n"
                    "    feedback (str): The feedback text.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    None\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("message_id", str),
                        rt::arg("feedback", str), extra()},
             .returns = nb::none(),
             .body = rt::nothing},
            {abstract});
    // Identifies one stored message by its IDs and needs the mappings from the caller, with no
    // default. They are the same kind of record that get_mappings_by_conversation_id of the
    // anonymizer storage returns, so that call is a natural source for them.
    cls.def({.name = "get_deanonymized_message",
             .doc = "Retrieve a deanonymized message.\n\n"
                    "Args:\n"
                    "    user_id (str): The ID of the user.\n"
                    "    conversation_id (str): The ID of the conversation.\n"
                    "    message_id (str): The ID of the message.\n"
                    "    is_anonymized (bool): Whether the message is anonymized.\n"
                    "    mappings (list[AnonymizerMapping]): The anonymizer mappings for the message.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    Message: The message in de-anonymized form.\n",
             .params = {self(), rt::arg("user_id", str), rt::arg("conversation_id", str),
                        rt::arg("message_id", str), rt::arg("is_anonymized", bool_),
                        rt::arg("mappings", list_mapping), extra()},
             .returns = Message,
             .body = rt::nothing},
            {abstract});
    // Differs from the single form in taking message records that are already loaded instead of
    // IDs, and in naming no user or conversation. The mappings may be omitted or None here, so an
    // implementation must handle that case before iterating over them.
    cls.def({.name = "get_deanonymized_messages",
             .doc = "Retrieve a list of deanonymized messages.\n\n"
                    "Args:\n"
                    "    messages (list[Message]): The messages to de-anonymize.\n"
                    "    is_anonymized (bool): Whether the messages are anonymized.\n"
                    "    mappings (list[AnonymizerMapping] | None, optional): The anonymizer mappings.\n"
                    "        Defaults to None.\n"
                    "    **kwargs (Any): Additional arguments.\n\n"
                    "Returns:\n"
                    "    list[Message]: The messages in de-anonymized form.\n",
             .params = {self(), rt::arg("messages", list_message), rt::arg("is_anonymized", bool_),
                        rt::arg("mappings", rt::union_of(list_mapping, none), none), extra()},
             .returns = list_message,
             .body = rt::nothing},
            {abstract});
    // Done last, after the abstract methods have been collected, so the namespace receives the
    // complete interface and not a partly built one.
    rt::setitem(ns, rt::id<"BaseChatHistoryStorage">(), cls.finish());
}

} // namespace kest_plugin
