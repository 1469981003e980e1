"""The two abstract storage interfaces and their enumerations.

Signatures, annotations and binding of the operations are checked against
Python twins in test_functions.py; this file covers what a back end relies
on: the abstract sets, instantiation, calling up to the base, the stored
enumeration values and the module contents.
"""

import abc
import datetime
import enum
import inspect
import typing

import pytest
import typing_extensions

import kest_plugin.storage.base_anonymizer_storage as anon
import kest_plugin.storage.base_chat_history_storage as chat
from kest_plugin.storage.base_anonymizer_storage import BaseAnonymizerStorage
from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage, DocumentStatus, MessageRole

ANON_OPS = ["get_mappings_by_conversation_id", "create_mapping", "update_mapping"]
CHAT_OPS = [
    "create_conversation", "get_conversation", "get_conversations", "rename_conversation",
    "delete_conversation", "delete_conversations", "save_message", "get_message_by_id",
    "get_messages_by_ids", "get_messages", "update_message_metadata", "delete_messages",
    "create_conversation_document", "get_conversation_document", "update_conversation_document",
    "save_feedback", "get_deanonymized_message", "get_deanonymized_messages",
]
INTERFACES = [
    (BaseAnonymizerStorage, ANON_OPS,
     "Interface for anonymizer storage that defines methods for managing anonymizer mappings."),
    (BaseChatHistoryStorage, CHAT_OPS,
     "Interface for chat history storage that defines methods for managing chat conversations and messages."),
]


def _public(namespace):
    return [name for name in namespace if not name.startswith("_")]


def _backend(base, ops, calls, leave_out=None):
    """A back end that overrides each operation (but `leave_out`) and calls up to the base."""
    lines = ["class Backend(base):"]
    for op in ops:
        if op != leave_out:
            lines += [f"    def {op}(self, *args, **kwargs):",
                      f"        calls.append(({op!r}, args, kwargs))",
                      f"        return super().{op}(*args, **kwargs)"]
    ns = {"base": base, "calls": calls}
    exec("\n".join(lines), ns)
    return ns["Backend"]


def _sample_arguments(fn):
    return {name: f"<{name}>" for name, p in list(inspect.signature(fn).parameters.items())[1:]
            if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD}


# --------------------------------------------------------------------------- modules

def test_module_namespaces_in_definition_order():
    assert _public(vars(anon)) == [
        "ABC", "abstractmethod", "TypeVar", "AnonymizerMapping", "MappingDataType", "BaseAnonymizerStorage"]
    assert _public(vars(chat)) == [
        "ABC", "abstractmethod", "datetime", "StrEnum", "Any", "TypeVar", "AnonymizerMapping",
        "Conversation", "Message", "ConversationDocument", "MessageRole", "DocumentStatus",
        "BaseChatHistoryStorage"]
    assert not hasattr(anon, "__all__") and not hasattr(chat, "__all__")
    assert (anon.ABC, anon.abstractmethod, anon.TypeVar) == (abc.ABC, abc.abstractmethod, typing.TypeVar)
    assert (chat.ABC, chat.abstractmethod, chat.StrEnum, chat.Any) == (abc.ABC, abc.abstractmethod, enum.StrEnum,
                                                                        typing.Any)
    assert chat.datetime is datetime.datetime
    assert chat.TypeVar is typing_extensions.TypeVar


@pytest.mark.parametrize("module,name", [
    (anon, "AnonymizerMapping"), (anon, "MappingDataType"),
    (chat, "Conversation"), (chat, "Message"), (chat, "ConversationDocument"),
])
def test_type_variables_are_plain(module, name):
    var = getattr(module, name)
    assert isinstance(var, typing.TypeVar)
    assert var.__name__ == name
    assert var.__bound__ is None and var.__constraints__ == ()
    assert not var.__covariant__ and not var.__contravariant__
    if module is chat:
        # Made by typing_extensions, which gives every variable a (missing) default.
        assert var.__default__ is typing_extensions.NoDefault


def test_anonymizer_mapping_is_shared():
    assert chat.AnonymizerMapping is anon.AnonymizerMapping
    hints = typing.get_type_hints(BaseChatHistoryStorage.get_deanonymized_message)
    assert hints["mappings"] == list[anon.AnonymizerMapping]


# --------------------------------------------------------------------------- interfaces

@pytest.mark.parametrize("cls,ops,doc", INTERFACES, ids=["anonymizer", "chat_history"])
def test_interface_class(cls, ops, doc):
    assert cls.__bases__ == (abc.ABC,)
    assert type(cls) is abc.ABCMeta
    assert cls.__module__ == {"BaseAnonymizerStorage": anon.__name__, "BaseChatHistoryStorage": chat.__name__}[cls.__name__]
    assert cls.__module__.startswith("kest_plugin.storage.base_") and cls.__qualname__ == cls.__name__
    assert cls.__doc__.splitlines()[0] == doc
    assert cls.__abstractmethods__ == frozenset(ops) and len(ops) == len(set(ops))
    assert _public(vars(cls)) == ops
    assert getattr(cls, "__parameters__", ()) == ()
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls,ops,missing", [
    (cls, ops, op) for cls, ops, _ in INTERFACES for op in ops
], ids=lambda v: v if isinstance(v, str) else None)
def test_back_end_missing_one_operation_stays_abstract(cls, ops, missing):
    partial = _backend(cls, ops, [], leave_out=missing)
    assert partial.__abstractmethods__ == frozenset({missing})
    with pytest.raises(TypeError, match=missing):
        partial()
    # Providing the missing one makes it a complete back end.
    complete = type("Complete", (partial,), {missing: lambda self, *a, **k: "own"})
    assert getattr(complete(), missing)() == "own"


@pytest.mark.parametrize("cls,ops", [(cls, ops) for cls, ops, _ in INTERFACES], ids=["anonymizer", "chat_history"])
def test_back_end_calling_up_to_the_base(cls, ops):
    calls = []
    store = _backend(cls, ops, calls)()
    for op in ops:
        arguments = _sample_arguments(getattr(cls, op))
        assert getattr(store, op)(**arguments) is None
        positional = tuple(arguments.values())
        assert getattr(store, op)(*positional) is None
        # The base operations are plain, synchronous and return nothing.
        assert not inspect.iscoroutinefunction(getattr(cls, op))
    assert [c[0] for c in calls] == [op for op in ops for _ in range(2)]


def test_extra_keywords_are_accepted_by_every_chat_history_operation():
    store = _backend(BaseChatHistoryStorage, CHAT_OPS, [])()
    for op in CHAT_OPS:
        arguments = _sample_arguments(getattr(BaseChatHistoryStorage, op))
        assert getattr(BaseChatHistoryStorage, op)(store, **arguments, tenant="t1", trace=True) is None
        with pytest.raises(TypeError, match="positional argument"):
            getattr(BaseChatHistoryStorage, op)(store, *arguments.values(), *range(6))


def test_anonymizer_operations_refuse_extra_keywords():
    store = _backend(BaseAnonymizerStorage, ANON_OPS, [])()
    with pytest.raises(TypeError, match="unexpected keyword argument 'tenant'"):
        BaseAnonymizerStorage.create_mapping(store, "c", "EMAIL", "<E>", "a@b.c", tenant="t1")


@pytest.mark.parametrize("op,required", [
    ("save_message", ["user_id", "conversation_id", "message_list", "attachments"]),
    ("delete_messages", ["user_id", "message_ids", "chatbot_ids"]),
    ("update_conversation_document", ["document_id", "status", "number_of_chunks", "message", "object_key"]),
    ("get_deanonymized_message", ["user_id", "conversation_id", "message_id", "is_anonymized", "mappings"]),
])
def test_nullable_parameters_without_defaults_must_be_passed(op, required):
    fn = getattr(BaseChatHistoryStorage, op)
    params = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in params[1:-1] if p.default is p.empty] == required
    store = _backend(BaseChatHistoryStorage, CHAT_OPS, [])()
    given = {name: None for name in required[:-1]}
    with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{required[-1]}'"):
        fn(store, **given)
    assert fn(store, **given, **{required[-1]: None}) is None


def test_document_defaults_are_plain_text():
    params = inspect.signature(BaseChatHistoryStorage.create_conversation_document).parameters
    status, file_hash = params["status"].default, params["file_hash"].default
    assert type(status) is str and status == "processing" == DocumentStatus.PROCESSING
    assert type(file_hash) is str and file_hash == ""
    assert BaseChatHistoryStorage.create_conversation_document.__defaults__ == ("processing", "")
    get_conversations = inspect.signature(BaseChatHistoryStorage.get_conversations).parameters
    assert [get_conversations[n].default for n in ("query", "chatbot_ids", "cursor", "limit")] == ["", None, None, None]


# --------------------------------------------------------------------------- enumerations

@pytest.mark.parametrize("enum_cls,members,doc", [
    (MessageRole, [("USER", "USER"), ("AI", "AI")], "Enum for Message Type."),
    (DocumentStatus, [("PROCESSING", "processing"), ("DONE", "done"), ("FAILED", "failed")],
     "Enum for ConversationDocument Status."),
])
def test_enumeration_values(enum_cls, members, doc):
    assert enum_cls.__bases__ == (enum.StrEnum,)
    assert enum_cls.__module__ == "kest_plugin.storage.base_chat_history_storage"
    assert enum_cls.__doc__.splitlines()[0] == doc
    assert [(m.name, m.value) for m in enum_cls] == members
    assert list(enum_cls.__members__) == [name for name, _ in members]  # no aliases
    assert _public(vars(enum_cls)) == [name for name, _ in members]
    for name, value in members:
        member = enum_cls[name]
        assert enum_cls(value) is member
        assert member == value and isinstance(member, str)
        assert str(member) == value and f"{member}" == value
        assert {value: 1}[member] == 1
        other_case = value.lower() if value.isupper() else value.upper()
        with pytest.raises(ValueError):
            enum_cls(other_case)
