"""The library's operations behave as Python functions do.

Every operation is compared with a twin: a real Python `def` with the same
qualified name, parameters, annotations and defaults, written out below as the
operation is documented. Both must agree on introspection (signature,
annotations, type hints, abstract marks) and on argument binding, including
the exact text of every `TypeError` the interpreter gives for a bad call.
"""

import abc
import importlib
import inspect
import os
import subprocess
import sys
import types
import typing
from dataclasses import dataclass

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

# Twins of the operations, one source text per module. Each is executed in a
# copy of the real module's namespace, so annotations name the very objects the
# module holds (its type variables, imported classes). The docstring of a twin
# is the operation's documentation line.
TWINS = {
    "kest_plugin.storage.base_anonymizer_storage": '''
class BaseAnonymizerStorage:
    @abstractmethod
    def get_mappings_by_conversation_id(self, conversation_id: str) -> list[AnonymizerMapping]:
        """Retrieve anonymizer mappings by conversation ID."""
    @abstractmethod
    def create_mapping(self, conversation_id: str, pii_type: str, anonymized_value: str, pii_value: str) -> AnonymizerMapping:
        """Create a new anonymizer mapping."""
    @abstractmethod
    def update_mapping(self, conversation_id: str, is_anonymized: bool, mapping_data_type: MappingDataType) -> None:
        """Update the mappings for a specific conversation with new anonymizer mappings."""
''',
    "kest_plugin.storage.base_chat_history_storage": '''
class BaseChatHistoryStorage:
    @abstractmethod
    def create_conversation(self, user_id: str, conversation_title: str, chatbot_id: str, **kwargs: Any) -> Conversation:
        """Create a new conversation."""
    @abstractmethod
    def get_conversation(self, user_id: str, conversation_id: str, **kwargs: Any) -> Conversation | None:
        """Retrieve a specific conversation by its ID."""
    @abstractmethod
    def get_conversations(self, user_id: str, query: str = "", chatbot_ids: list[str] | None = None, cursor: str | None = None, limit: int | None = None, **kwargs: Any) -> list[Conversation]:
        """Retrieve a list of conversations for a user."""
    @abstractmethod
    def rename_conversation(self, user_id: str, conversation_id: str, new_title: str, **kwargs: Any) -> Conversation:
        """Rename an existing conversation."""
    @abstractmethod
    def delete_conversation(self, user_id: str, conversation_id: str, **kwargs: Any) -> None:
        """Delete a conversation by its ID."""
    @abstractmethod
    def delete_conversations(self, user_id: str, chatbot_id: str, **kwargs: Any) -> None:
        """Delete all conversations associated with a chatbot."""
    @abstractmethod
    def save_message(self, user_id: str, conversation_id: str, message_list: list[Any], attachments: dict[str, Any] | None, **kwargs: Any) -> list[Message]:
        """Save a list of messages to a conversation."""
    @abstractmethod
    def get_message_by_id(self, message_id: str, **kwargs: Any) -> Message:
        """Retrieve a specific message by its ID."""
    @abstractmethod
    def get_messages_by_ids(self, message_ids: list[str], **kwargs: Any) -> list[Message]:
        """Retrieve messages by their IDs."""
    @abstractmethod
    def get_messages(self, user_id: str, conversation_id: str, limit: int | None = None, max_timestamp: datetime | None = None, **kwargs: Any) -> list[Message]:
        """Retrieve messages from a conversation."""
    @abstractmethod
    def update_message_metadata(self, message_id: str, metadata_: dict[str, Any], **kwargs: Any) -> Message:
        """Update the metadata of a message."""
    @abstractmethod
    def delete_messages(self, user_id: str, message_ids: list[str], chatbot_ids: list[str], **kwargs: Any) -> None:
        """Delete messages by their IDs."""
    @abstractmethod
    def create_conversation_document(self, conversation_id: str, status: str = "processing", file_hash: str = "", **kwargs: Any) -> ConversationDocument:
        """Create a new conversation document."""
    @abstractmethod
    def get_conversation_document(self, document_id: str, **kwargs: Any) -> ConversationDocument:
        """Retrieve a conversation document by its ID."""
    @abstractmethod
    def update_conversation_document(self, document_id: str, status: str, number_of_chunks: int, message: str | None, object_key: str | None, **kwargs: Any) -> ConversationDocument:
        """Update a conversation document."""
    @abstractmethod
    def save_feedback(self, user_id: str, message_id: str, feedback: str, **kwargs: Any) -> None:
        """Save feedback for a message."""
    @abstractmethod
    def get_deanonymized_message(self, user_id: str, conversation_id: str, message_id: str, is_anonymized: bool, mappings: list[AnonymizerMapping], **kwargs: Any) -> Message:
        """Retrieve a deanonymized message."""
    @abstractmethod
    def get_deanonymized_messages(self, messages: list[Message], is_anonymized: bool, mappings: list[AnonymizerMapping] | None = None, **kwargs: Any) -> list[Message]:
        """Retrieve a list of deanonymized messages."""
''',
    "kest_plugin.pipeline.pipeline_plugin": '''
class PipelineBuilderPlugin:
    @classmethod
    def get_preset_config_class(cls) -> Type[PipelinePresetConfig]:
        """Get the preset_config_class."""
    @abstractmethod
    def build_initial_state(self, request_config: dict[str, Any], pipeline_config: dict[str, Any], **kwargs: Any) -> PipelineState:
        """Build the initial pipeline state."""
    @abstractmethod
    async def build(self, pipeline_config: dict[str, Any]) -> Pipeline:
        """Build a pipeline instance."""
    async def cleanup(self):
        """Cleanup the pipeline resources, if needed."""
    def build_additional_runtime_config(self, pipeline_config: dict[str, Any]) -> dict[str, Any]:
        """Build additional runtime configuration."""
    def get_config(self) -> dict[str, Any]:
        """Get the pipeline configuration."""
''',
    "kest_plugin.pipeline.pipeline_handler": '''
class PipelineHandler:
    def __init__(self, app_config: AppConfig, chat_history_storage: BaseChatHistoryStorage):
        """Initialize the pipeline handler."""
    @classmethod
    def create_injections(cls, instance: "PipelineHandler") -> dict[Type[Any], Any]:
        """Create injection mappings for pipeline builder plugins."""
    @classmethod
    def initialize_plugin(cls, instance: "PipelineHandler", plugin: Plugin) -> None:
        """Initialize plugin-specific resources."""
    @classmethod
    async def ainitialize_plugin(cls, instance: "PipelineHandler", plugin: Plugin) -> None:
        """Initialize plugin-specific resources."""
    @classmethod
    async def acleanup_plugins(cls, instance: "PipelineHandler") -> None:
        """Cleanup all plugins."""
    @classmethod
    async def _build_plugin(cls, instance: "PipelineHandler", chatbot_id: str, supported_models: list[dict[str, Any]], plugin: Plugin) -> None:
        """Build a plugin for the given chatbot."""
    def get_pipeline_builder(self, chatbot_id: str) -> Plugin:
        """Get a pipeline builder instance for the given chatbot."""
    def _try_rebuild_plugin(self, chatbot_id: str) -> None:
        """Try to rebuild a plugin for the given chatbot."""
    async def _async_rebuild_pipeline(self, chatbot_id: str, model_id: str) -> None:
        """Asynchronously rebuild a pipeline for the given chatbot and model."""
    async def aget_pipeline(self, chatbot_id: str, model_id: str) -> Pipeline:
        """Get a pipeline instance for the given chatbot and model ID (async version)."""
    def get_pipeline_config(self, chatbot_id: str) -> dict[str, Any]:
        """Get the pipeline configuration by chatbot ID."""
    def get_pipeline_type(self, chatbot_id: str) -> str:
        """Get the pipeline type for the given chatbot."""
    def get_use_docproc(self, chatbot_id: str) -> bool:
        """Get whether DocProc should be used for this chatbot."""
    def get_max_file_size(self, chatbot_id: str) -> int | None:
        """Get maximum file size for the given chatbot."""
    async def create_chatbot(self, app_config: AppConfig, chatbot_id: str) -> None:
        """Create a new chatbot."""
    async def delete_chatbot(self, chatbot_id: str) -> None:
        """Delete a chatbot."""
    async def update_chatbots(self, app_config: AppConfig, chatbot_ids: list[str]) -> None:
        """Update the chatbots."""
    def _prepare_pipelines(self) -> None:
        """Build pipeline configurations from the chatbots configuration."""
    def _validate_pipeline(self, chatbot_id: str) -> None:
        """Validate the pipeline configuration exists."""
    async def aget_pipeline_builder(self, chatbot_id: str) -> Plugin:
        """Get a pipeline builder instance for the given chatbot (async version)."""
    async def _async_rebuild_plugin(self, chatbot_id: str) -> None:
        """Asynchronously rebuild a plugin for the given chatbot."""
''',
    "kest_plugin.tools.decorators": '''
def tool_plugin(version: str = "1.0.0") -> Callable[[Type[BaseTool]], Type[BaseTool]]:
    """Decorator to mark a BaseTool class as a tool plugin."""
    def decorator(tool_class: Type[BaseTool]) -> Type[BaseTool]:
        """Marks a BaseTool class as a plugin by adding metadata for discovery."""
    return decorator
def is_tool_plugin(obj: Any) -> bool:
    """Check if an object is a tool plugin."""
def get_plugin_metadata(tool_class: Type[BaseTool]) -> dict[str, Any]:
    """Get the plugin metadata from a decorated tool class."""
''',
}

# Operations whose base definition does nothing, so a well-formed call may run.
NOOP_CLASSES = {"BaseAnonymizerStorage", "BaseChatHistoryStorage"}
NOOP = {
    ("PipelineBuilderPlugin", "build_initial_state"),
    ("PipelineBuilderPlugin", "build"),
    ("PipelineBuilderPlugin", "cleanup"),
    ("PipelineHandler", "initialize_plugin"),
}


def _twin_namespace(module_name):
    module = importlib.import_module(module_name)
    ns = dict(vars(module))
    ns.update(__name__=module_name, abstractmethod=abc.abstractmethod)
    exec(TWINS[module_name], ns)
    twins = {k: v for k, v in ns.items() if k not in vars(module) or v is not vars(module)[k]}
    twins.pop("__builtins__", None)
    twins.pop("abstractmethod", None)
    twins.pop("__name__", None)
    # Text annotations of the twins must resolve to the library's own classes.
    for name in twins:
        if hasattr(module, name):
            ns[name] = getattr(module, name)
    return module, twins


@dataclass
class Subject:
    module: typing.Any
    owner: str | None  # class name, or None for a module-level function
    name: str
    twin: typing.Any  # the twin function (classmethods unwrapped)
    classmethod: bool

    @property
    def id(self):
        return f"{self.owner}.{self.name}" if self.owner else self.name

    @property
    def native(self):
        if self.name == "tool_plugin.<locals>.decorator":
            return self.module.tool_plugin()
        if self.owner is None:
            return getattr(self.module, self.name)
        raw = vars(getattr(self.module, self.owner))[self.name]
        return raw.__func__ if self.classmethod else raw

    @property
    def real_owner(self):
        return getattr(self.module, self.owner)

    @property
    def noop(self):
        return self.owner in NOOP_CLASSES or (self.owner, self.name) in NOOP


def _subjects():
    found = []
    for module_name in TWINS:
        module, twins = _twin_namespace(module_name)
        for twin_name, twin in twins.items():
            if isinstance(twin, type):
                for name, member in vars(twin).items():
                    if isinstance(member, classmethod):
                        found.append(Subject(module, twin_name, name, member.__func__, True))
                    elif inspect.isfunction(member):
                        found.append(Subject(module, twin_name, name, member, False))
            else:
                found.append(Subject(module, None, twin_name, twin, False))
                if twin_name == "tool_plugin":
                    found.append(Subject(module, None, "tool_plugin.<locals>.decorator", twin(), False))
    return found


SUBJECTS = _subjects()


def test_twins_cover_every_operation():
    expected = {"BaseAnonymizerStorage": 3, "BaseChatHistoryStorage": 18, "PipelineBuilderPlugin": 6,
                "PipelineHandler": 21, None: 4}
    counts = {}
    for s in SUBJECTS:
        counts[s.owner] = counts.get(s.owner, 0) + 1
    assert counts == expected
    # Every function the classes define has a twin, and the other way round.
    for owner in ("BaseAnonymizerStorage", "BaseChatHistoryStorage", "PipelineBuilderPlugin", "PipelineHandler"):
        cls = next(s.real_owner for s in SUBJECTS if s.owner == owner)
        defined = [n for n, v in vars(cls).items() if callable(v) or isinstance(v, classmethod)]
        defined = [n for n in defined if not isinstance(vars(cls)[n], type)]
        assert defined == [s.name for s in SUBJECTS if s.owner == owner]


# --------------------------------------------------------------------------- introspection

@pytest.mark.parametrize("s", SUBJECTS, ids=lambda s: s.id)
def test_introspection_matches_twin(s):
    fn, twin = s.native, s.twin
    assert fn.__name__ == twin.__name__
    assert fn.__qualname__ == twin.__qualname__
    assert fn.__module__ == twin.__module__ == s.module.__name__
    assert inspect.signature(fn) == inspect.signature(twin)
    assert str(inspect.signature(fn)) == str(inspect.signature(twin))
    # Order matters: parameters in order, then "return".
    assert list(fn.__annotations__.items()) == list(twin.__annotations__.items())
    assert fn.__defaults__ == twin.__defaults__
    assert fn.__kwdefaults__ is None
    assert fn.__globals__ is vars(s.module)
    assert typing.get_type_hints(fn) == typing.get_type_hints(twin)
    assert getattr(fn, "__isabstractmethod__", False) is getattr(twin, "__isabstractmethod__", False)
    assert inspect.iscoroutinefunction(fn) is inspect.iscoroutinefunction(twin)
    if s.owner:
        assert isinstance(vars(s.real_owner)[s.name], classmethod) is s.classmethod


@pytest.mark.parametrize("s", SUBJECTS, ids=lambda s: s.id)
def test_documentation_line_and_arguments(s):
    doc = s.native.__doc__
    assert isinstance(doc, str)
    assert doc.splitlines()[0] == s.twin.__doc__
    for name in list(inspect.signature(s.twin).parameters)[int(bool(s.owner)):]:
        assert name in doc, f"{s.id} does not document {name!r}"


def test_text_annotation_resolves_through_globals():
    from kest_plugin.pipeline.pipeline_handler import PipelineHandler

    hook = vars(PipelineHandler)["create_injections"].__func__
    assert hook.__annotations__["instance"] == "PipelineHandler"
    assert typing.get_type_hints(hook)["instance"] is PipelineHandler
    assert typing.get_type_hints(hook)["return"] == dict[typing.Type[typing.Any], typing.Any]


# --------------------------------------------------------------------------- argument binding

def _outcome(call, args, kwargs):
    """What a call gives: its TypeError text, or its (awaited) result."""
    try:
        result = call(*args, **kwargs)
    except TypeError as exc:
        return ("TypeError", str(exc))
    if hasattr(result, "__await__"):
        step = result.__await__()
        try:
            step.send(None)
        except StopIteration as stop:
            return ("awaited", stop.value)
        step.close()
        return ("suspended",)
    return ("returned", result)


def _shapes(sig, receiver):
    """Call shapes that exercise each branch of the interpreter's binding."""
    params = [p for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    names = [p.name for p in params]
    required = [p.name for p in params if p.default is p.empty]
    req_pos = tuple(f"<{n}>" for n in required)
    all_pos = tuple(f"<{n}>" for n in names)
    shapes = {
        "nothing": ((), {}),
        "required by position": (req_pos, {}),
        "required by keyword": ((), {n: n for n in required}),
        "every parameter by position": (all_pos, {}),
        "one positional too many": (all_pos + ("extra",), {}),
        "two positionals too many": (all_pos + ("x", "y"), {}),
        "unknown keyword": (req_pos, {"zz": 1}),
        "two unknown keywords": (req_pos, {"zz": 1, "yy": 2}),
        "keyword named like the variadic": (req_pos, {"kwargs": 1}),
        "surplus positional and unknown keyword": (all_pos + ("extra",), {"zz": 1}),
        "keyword that is not text": (req_pos, {1: 2}),
    }
    if required:
        shapes["last required missing"] = (req_pos[:-1], {})
        shapes["only the last required, by keyword"] = ((), {required[-1]: 1})
        shapes["unknown keyword while required missing"] = ((), {"zz": 1})
    if names:
        shapes["first given twice"] = (req_pos or (f"<{names[0]}>",), {names[0]: 1})
        # Equal text that is not the interned name, and a str subclass with a hash of its own.
        shapes["keyword made at run time"] = ((), {"".join(list(names[0])): 1})
        shapes["keyword of a text subclass"] = ((), {_Rehashed(names[0]): 1})
        shapes["surplus positional and a duplicate"] = (all_pos + ("extra",), {names[0]: 1})
    if receiver:
        shapes["keyword naming the bound receiver"] = (req_pos, {receiver: 1})
    return shapes


class _Rehashed(str):
    """Text equal to its value whose hash is not that of the text."""

    __eq__ = str.__eq__

    def __hash__(self):
        return 0


class _Receiver:
    """Stands in for `self` where a call never reaches the operation's body."""


def _passthrough(base, subjects):
    """A subclass whose overrides call up to the base through zero-argument super()."""
    lines = ["class Sub(base):"]
    for s in subjects:
        if s.classmethod:
            lines += ["    @classmethod", f"    def {s.name}(cls, *args, **kwargs):",
                      f"        return super().{s.name}(*args, **kwargs)"]
        else:
            lines += [f"    def {s.name}(self, *args, **kwargs):",
                      f"        return super().{s.name}(*args, **kwargs)"]
    ns = {"base": base}
    exec("\n".join(lines), ns)
    return ns["Sub"]


_SUBCLASSES = {}


def _subclass_instance(s):
    if s.owner not in _SUBCLASSES:
        sub = _passthrough(s.real_owner, [x for x in SUBJECTS if x.owner == s.owner])
        _SUBCLASSES[s.owner] = object.__new__(sub)
    return _SUBCLASSES[s.owner]


def _forms(s):
    """(form, native callable, twin callable, name of the bound receiver).

    The receiver is not named for the super() form: the override itself
    would take that keyword.
    """
    if s.owner is None:
        return [("function", s.native, s.twin, None)]
    if s.classmethod:
        cls = s.real_owner
        sub = type(_subclass_instance(s))
        return [
            ("unbound", s.native, s.twin, None),
            ("bound to the class", getattr(cls, s.name), classmethod(s.twin).__get__(None, cls), "cls"),
            ("through super()", getattr(sub, s.name), classmethod(s.twin).__get__(None, sub), None),
        ]
    receiver = _Receiver()
    inst = _subclass_instance(s)
    return [
        ("unbound", s.native, s.twin, None),
        ("bound", s.native.__get__(receiver, _Receiver), s.twin.__get__(receiver, _Receiver), "self"),
        ("through super()", getattr(inst, s.name), s.twin.__get__(inst, type(inst)), None),
    ]


FORM_CASES = [(s, form) for s in SUBJECTS for form in range(len(_forms(s)))]


@pytest.mark.parametrize("s,form", FORM_CASES, ids=lambda v: v.id if isinstance(v, Subject) else str(v))
def test_binding_matches_twin(s, form):
    label, native, twin, receiver = _forms(s)[form]
    for shape, (args, kwargs) in _shapes(inspect.signature(twin), receiver).items():
        expected = _outcome(twin, args, kwargs)
        if expected[0] != "TypeError" and not s.noop:
            continue  # a well-formed call would run the operation itself
        assert _outcome(native, args, kwargs) == expected, f"{label}: {shape}"


NOOP_CASES = [(s, form) for s, form in FORM_CASES if s.noop]
_KEYWORDS = st.sampled_from(["zz", "kwargs", "self", "cls", "query", "status", "limit", "user_id",
                             "conversation_id", "pipeline_config", "plugin", "instance", "mappings"])


@pytest.mark.parametrize("s,form", NOOP_CASES, ids=lambda v: v.id if isinstance(v, Subject) else str(v))
@settings(max_examples=40, deadline=None, database=None)
@given(data=st.data())
def test_random_calls_bind_like_twin(s, form, data):
    label, native, twin, _ = _forms(s)[form]
    params = [p for p in inspect.signature(twin).parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    n = data.draw(st.integers(0, len(params) + 2))
    names = st.sampled_from([p.name for p in params]) | _KEYWORDS if params else _KEYWORDS
    keywords = data.draw(st.lists(names, unique=True, max_size=6))
    if label == "through super()":
        keywords = [k for k in keywords if k not in ("self", "cls")]  # the override's own parameter
    args = tuple(range(n))
    kwargs = {k: k for k in keywords}
    assert _outcome(native, args, kwargs) == _outcome(twin, args, kwargs)


# --------------------------------------------------------------------------- methods and classes

def test_descriptor_binding_gives_real_methods():
    from kest_plugin.storage.base_chat_history_storage import BaseChatHistoryStorage

    fn = vars(BaseChatHistoryStorage)["save_feedback"]
    obj = _Receiver()
    assert fn.__get__(None, BaseChatHistoryStorage) is fn
    for bound in (fn.__get__(obj, _Receiver), fn.__get__(obj)):
        assert type(bound) is types.MethodType
        assert bound.__func__ is fn and bound.__self__ is obj
    assert fn.__get__(obj) == fn.__get__(obj)
    assert list(inspect.signature(fn.__get__(obj)).parameters.values()) == list(
        inspect.signature(fn).parameters.values())[1:]


def _plugin_class(preset=None):
    from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin

    class EchoPlugin(PipelineBuilderPlugin):
        name = "echo"
        preset_config_class = preset

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {"request": request_config}

        async def build(self, pipeline_config):
            return pipeline_config

    return EchoPlugin


def test_inherited_operations_bind_to_the_instance():
    from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin

    plugin = _plugin_class()()
    for name in ("get_config", "build_additional_runtime_config", "cleanup"):
        bound = getattr(plugin, name)
        assert type(bound) is types.MethodType
        assert bound.__self__ is plugin and bound.__func__ is vars(PipelineBuilderPlugin)[name]
    assert plugin.get_config() == {}
    assert plugin.build_additional_runtime_config({"a": 1}) == {}


def test_classmethod_binds_the_class_it_is_reached_through():
    from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin

    raw = vars(PipelineBuilderPlugin)["get_preset_config_class"]
    assert isinstance(raw, classmethod)
    Echo = _plugin_class(preset=dict)
    for reached, cls in ((PipelineBuilderPlugin.get_preset_config_class, PipelineBuilderPlugin),
                         (Echo.get_preset_config_class, Echo),
                         (Echo().get_preset_config_class, Echo)):
        assert type(reached) is types.MethodType
        assert reached.__self__ is cls and reached.__func__ is raw.__func__
    assert Echo().get_preset_config_class() is dict
    assert inspect.signature(Echo.get_preset_config_class) == inspect.Signature(
        return_annotation=inspect.signature(raw.__func__).return_annotation)


def test_super_in_a_classmethod_passes_the_subclass():
    Echo = _plugin_class()

    class Override(Echo):
        @classmethod
        def get_preset_config_class(cls):
            return super().get_preset_config_class()

    with pytest.raises(NotImplementedError) as exc:
        Override.get_preset_config_class()
    assert str(exc.value) == "Override must define a `preset_config_class` attribute."
    Override.preset_config_class = list
    assert Override().get_preset_config_class() is list


def test_handler_hooks_bind_the_class():
    from kest_plugin.pipeline.pipeline_handler import PipelineHandler

    class SubHandler(PipelineHandler):
        pass

    handler = object.__new__(SubHandler)
    for name in ("create_injections", "initialize_plugin", "ainitialize_plugin", "acleanup_plugins", "_build_plugin"):
        assert getattr(PipelineHandler, name).__self__ is PipelineHandler
        assert getattr(SubHandler, name).__self__ is SubHandler
        assert getattr(handler, name).__self__ is SubHandler
    assert SubHandler.initialize_plugin(handler, object()) is None
    assert handler.initialize_plugin(handler, plugin=object()) is None


def test_super_reaches_base_definition_with_keywords():
    from kest_plugin.storage.base_anonymizer_storage import BaseAnonymizerStorage

    seen = []

    class Store(BaseAnonymizerStorage):
        def get_mappings_by_conversation_id(self, conversation_id):
            return []

        def create_mapping(self, conversation_id, pii_type, anonymized_value, pii_value):
            seen.append(super().create_mapping(conversation_id=conversation_id, pii_type=pii_type,
                                               anonymized_value=anonymized_value, pii_value=pii_value))
            return {"pii_type": pii_type}

        def update_mapping(self, *args, **kwargs):
            return super().update_mapping(*args, **kwargs)

    store = Store()
    assert store.create_mapping("c1", "EMAIL", "<EMAIL_1>", "a@b.c") == {"pii_type": "EMAIL"}
    assert seen == [None]
    assert store.update_mapping("c1", True, mapping_data_type={"<EMAIL_1>": "a@b.c"}) is None
    with pytest.raises(TypeError) as exc:
        store.update_mapping("c1", is_anonymized=True)
    assert str(exc.value) == (
        "BaseAnonymizerStorage.update_mapping() missing 1 required positional argument: 'mapping_data_type'")


def test_functions_keep_attributes_of_their_own():
    from kest_plugin.tools.decorators import tool_plugin

    inner = tool_plugin("3")
    inner.marker = "set by a caller"
    assert vars(inner)["marker"] == "set by a caller"
    assert not hasattr(tool_plugin("3"), "marker")


def test_functions_copy_and_pickle_by_reference_as_python_functions_do():
    import copy
    import pickle

    from kest_plugin.pipeline.pipeline_handler import PipelineHandler
    from kest_plugin.tools.decorators import tool_plugin

    for function in (PipelineHandler.get_pipeline_config, PipelineHandler.__dict__["aget_pipeline"], tool_plugin):
        assert copy.copy(function) is function
        assert copy.deepcopy(function) is function
        assert pickle.loads(pickle.dumps(function)) is function

    def factory():
        def decorator():
            pass

        return decorator

    # A closure cannot be pickled, with the interpreter's own complaint.
    for local in (tool_plugin(), factory()):
        with pytest.raises((AttributeError, pickle.PicklingError), match="local object"):
            pickle.dumps(local)


# --------------------------------------------------------------------------- the function type itself

def test_function_type_names_its_module_and_functions_keep_theirs():
    from kest_plugin.pipeline.pipeline_handler import PipelineHandler
    from kest_plugin.tools import decorators

    for function in (decorators.tool_plugin, decorators.tool_plugin("2"), PipelineHandler.get_pipeline_type):
        kind = type(function)
        assert function.__module__ == function.__globals__["__name__"]
        assert isinstance(kind.__module__, str)
        shown = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
        assert typing._type_repr(kind) == shown
        assert repr(typing.Callable[[kind], kind]) == f"typing.Callable[[{shown}], {shown}]"
    if os.environ.get("KEST_REFERENCE") != "1":
        assert type(decorators.tool_plugin).__module__ == "kest_plugin"
    inner = decorators.tool_plugin("2")
    inner.__module__ = "elsewhere"
    assert inner.__module__ == "elsewhere" and vars(inner) == {}
    del inner.__module__
    assert getattr(inner, "__module__", None) is None


def test_stub_generator_reads_a_module_of_native_functions(tmp_path):
    pytest.importorskip("nanobind")
    done = subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-m", "kest_plugin.tools.decorators",
                           "-o", str(tmp_path / "decorators.pyi")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    stub = (tmp_path / "decorators.pyi").read_text()
    assert all(name in stub for name in ("tool_plugin", "is_tool_plugin", "get_plugin_metadata"))
    assert "<attribute" not in stub


def test_builtins_come_from_the_functions_globals(monkeypatch):
    import builtins

    from langchain_core.tools import BaseTool

    from kest_plugin.tools import decorators

    decorate = decorators.tool_plugin("1")
    assert decorate.__builtins__ is decorators.tool_plugin.__builtins__
    assert decorate.__builtins__ is builtins.__dict__

    class Tool(BaseTool):
        name: str = "t"
        description: str = "d"

        def _run(self):
            return ""

    namespace = vars(decorators)
    saved = dict(namespace)  # restored in its order, which other tests check
    try:
        del namespace["BaseTool"]
        # A caller running with builtins of its own lends the body none of them ...
        borrowed = {**vars(builtins), "BaseTool": BaseTool}
        with pytest.raises(NameError, match="^name 'BaseTool' is not defined$"):
            exec("decorate(Tool)", {"__builtins__": borrowed, "decorate": decorate, "Tool": Tool})
        # ... while the function's own builtins are read when the module lacks the name.
        monkeypatch.setattr(builtins, "BaseTool", BaseTool, raising=False)
        assert exec("decorate(Tool)", {"__builtins__": {}, "decorate": decorate, "Tool": Tool}) is None
        assert Tool._is_tool_plugin is True
    finally:
        namespace.clear()
        namespace.update(saved)


def test_signature_set_while_it_is_built_is_released():
    import gc
    import weakref

    from kest_plugin.tools.decorators import tool_plugin

    decorate = tool_plugin("1")

    class Stand(inspect.Signature):
        pass

    stand = Stand()
    alive = weakref.ref(stand)

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            nonlocal stand
            if stand is not None:
                decorate.__signature__, stand = stand, None
            return str.__eq__(self, other)

    decorate.__annotations__ = {Key("tool_class"): int}
    signature = inspect.signature(decorate)
    gc.collect()
    # What was set is either released or, set last, the signature from then on.
    assert alive() is None or inspect.signature(decorate) is alive()
    assert inspect.signature(decorate) in (signature, alive())
