"""Tool plugin decorators, with real LangChain tools."""

import inspect
import logging
import typing

import pytest
from kest_core.utils import LoggerManager
from langchain_core.tools import BaseTool

import kest_plugin.tools as tools
import kest_plugin.tools.decorators as decorators
from kest_plugin.tools import get_plugin_metadata, is_tool_plugin, tool_plugin


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def info(self, *args, **kwargs):
        self.calls.append(("info", args, kwargs))

    def warning(self, *args, **kwargs):
        self.calls.append(("warning", args, kwargs))


@pytest.fixture
def log():
    recorder, saved = RecordingLogger(), decorators.logger
    decorators.logger = recorder
    try:
        yield recorder
    finally:
        decorators.logger = saved


def make_tool(name="EchoTool"):
    """A fresh, working LangChain tool class."""

    def _run(self, text: str) -> str:
        return text.upper()

    return type(name, (BaseTool,), {
        "__module__": "acme.tools.echo",
        "__annotations__": {"name": str, "description": str},
        "name": "echo",
        "description": "Echo the text in capitals.",
        "_run": _run,
    })


# --------------------------------------------------------------------------- modules

def test_package_reexports_the_module_functions():
    assert tools.__all__ == ["tool_plugin", "is_tool_plugin", "get_plugin_metadata"]
    assert type(tools.__all__) is list
    for name in tools.__all__:
        assert getattr(tools, name) is getattr(decorators, name)
    public = [n for n in vars(tools) if not n.startswith("__")]
    assert sorted(public) == sorted(["decorators", "get_plugin_metadata", "is_tool_plugin", "tool_plugin"])
    assert [n for n in public if n != "decorators"] == ["get_plugin_metadata", "is_tool_plugin", "tool_plugin"]


def test_decorators_module_namespace():
    public = [n for n in vars(decorators) if not n.startswith("_")]
    assert public == ["inspect", "Any", "Callable", "Type", "BaseTool", "LoggerManager", "logger",
                      "tool_plugin", "is_tool_plugin", "get_plugin_metadata"]
    assert decorators.inspect is inspect
    assert (decorators.Any, decorators.Callable, decorators.Type) == (typing.Any, typing.Callable, typing.Type)
    assert decorators.BaseTool is BaseTool and decorators.LoggerManager is LoggerManager
    assert not hasattr(decorators, "__all__")
    # Obtained without a name: the factory's own default logger.
    assert isinstance(decorators.logger, logging.Logger)
    assert decorators.logger.name == LoggerManager().get_logger().name


def test_each_call_makes_a_new_decorator():
    first, second = tool_plugin(), tool_plugin("2.0.0")
    assert first is not second and first is not tool_plugin()
    assert first.__qualname__ == "tool_plugin.<locals>.decorator"
    assert first.__name__ == "decorator"


# --------------------------------------------------------------------------- marking

@pytest.mark.parametrize("call,version,logged", [
    (lambda: tool_plugin(), "1.0.0", "1.0.0"),
    (lambda: tool_plugin("2.3.1"), "2.3.1", "2.3.1"),
    (lambda: tool_plugin(version="0.1.0-beta"), "0.1.0-beta", "0.1.0-beta"),
    (lambda: tool_plugin(2), 2, "2"),
    (lambda: tool_plugin(None), None, "None"),
])
def test_marking_a_tool(log, call, version, logged):
    Echo = make_tool()
    assert call()(Echo) is Echo
    assert vars(Echo)["_is_tool_plugin"] is True
    metadata = vars(Echo)["_plugin_metadata"]
    assert list(metadata.items()) == [("version", version), ("tool_class", "EchoTool"), ("module", "acme.tools.echo")]
    assert type(metadata["version"]) is type(version)  # stored unchanged, never turned into text
    assert log.calls == [("info", (f"Marked tool class EchoTool as plugin with version {logged}",), {})]
    assert is_tool_plugin(Echo) is True
    assert get_plugin_metadata(Echo) is metadata
    # Still a working tool.
    assert Echo().invoke("hi") == "HI"
    assert is_tool_plugin(Echo()) is False


def test_class_statement_form_and_names():
    @tool_plugin(version="3.0.0")
    class SearchTool(BaseTool):
        name: str = "search"
        description: str = "Search."

        def _run(self, query: str) -> str:
            return query

    assert get_plugin_metadata(SearchTool) == {"version": "3.0.0", "tool_class": "SearchTool", "module": __name__}


def test_bare_decorator_takes_the_class_as_version(log):
    Echo = make_tool()
    inner = tool_plugin(Echo)
    assert inner.__qualname__ == "tool_plugin.<locals>.decorator"
    assert "_is_tool_plugin" not in vars(Echo) and log.calls == []
    Other = make_tool("OtherTool")
    assert inner(Other) is Other
    assert get_plugin_metadata(Other)["version"] is Echo
    assert log.calls == [("info", (f"Marked tool class OtherTool as plugin with version {Echo}",), {})]


def test_subclass_inherits_marks_until_decorated():
    Parent = tool_plugin("1.2.0")(make_tool("ParentTool"))
    Child = type("ChildTool", (Parent,), {"__module__": "acme.tools.child"})
    assert is_tool_plugin(Child) is True
    assert get_plugin_metadata(Child) is get_plugin_metadata(Parent)
    assert get_plugin_metadata(Child)["tool_class"] == "ParentTool"

    tool_plugin("2.0.0")(Child)
    assert get_plugin_metadata(Child) == {"version": "2.0.0", "tool_class": "ChildTool", "module": "acme.tools.child"}
    assert get_plugin_metadata(Parent)["version"] == "1.2.0"


def test_decorating_again_replaces_the_mapping():
    Echo = tool_plugin("1.0.0")(make_tool())
    first = get_plugin_metadata(Echo)
    tool_plugin("1.1.0")(Echo)
    assert get_plugin_metadata(Echo) is not first
    assert (first["version"], get_plugin_metadata(Echo)["version"]) == ("1.0.0", "1.1.0")


def test_metadata_is_the_stored_mapping():
    Echo = tool_plugin()(make_tool())
    assert get_plugin_metadata(Echo) is get_plugin_metadata(Echo) is Echo._plugin_metadata
    get_plugin_metadata(Echo)["owner"] = "search team"
    assert Echo._plugin_metadata["owner"] == "search team"


# --------------------------------------------------------------------------- refusals

class NotATool:
    pass


def test_class_not_derived_from_base_tool(log):
    Plain = type("PlainHelper", (), {})
    with pytest.raises(TypeError) as exc:
        tool_plugin()(Plain)
    assert str(exc.value) == "PlainHelper is not a subclass of BaseTool"
    assert "_is_tool_plugin" not in vars(Plain) and "_plugin_metadata" not in vars(Plain)
    assert log.calls == []


@pytest.mark.parametrize("value", [NotATool(), "EchoTool", 5, None])
def test_non_class_fails_the_interpreters_subclass_test(value):
    with pytest.raises(TypeError) as expected:
        issubclass(value, BaseTool)
    with pytest.raises(TypeError) as exc:
        tool_plugin()(value)
    assert str(exc.value) == str(expected.value)


@pytest.mark.parametrize("mark", [1, "yes", [True], None, False])
def test_only_the_true_object_counts_as_a_mark(mark):
    Fake = type("FakeTool", (BaseTool,), {"__annotations__": {"name": str, "description": str},
                                           "name": "f", "description": "d"})
    Fake._is_tool_plugin = mark
    Fake._plugin_metadata = {"version": "9"}
    assert is_tool_plugin(Fake) is False
    with pytest.raises(ValueError) as exc:
        get_plugin_metadata(Fake)
    assert str(exc.value) == "FakeTool is not a decorated tool plugin"


@pytest.mark.parametrize("value", [
    NotATool, NotATool(), make_tool, tool_plugin, 1, None, "EchoTool", BaseTool,
])
def test_undecorated_objects_are_not_tool_plugins(value):
    assert is_tool_plugin(value) is False


def test_instance_of_a_tool_has_no_name_to_report():
    Echo = tool_plugin()(make_tool())
    with pytest.raises(AttributeError):
        get_plugin_metadata(Echo())


def test_marked_class_without_metadata_gives_an_empty_mapping():
    Bare = type("BareTool", (), {"_is_tool_plugin": True})
    assert get_plugin_metadata(Bare) == {}


def test_attribute_lookup_errors_other_than_missing_pass_through():
    class Meta(type):
        @property
        def _is_tool_plugin(cls):
            raise RuntimeError("registry offline")

    class Missing(type):
        @property
        def _is_tool_plugin(cls):
            raise AttributeError("_is_tool_plugin")

    with pytest.raises(RuntimeError, match="registry offline"):
        is_tool_plugin(Meta("Broken", (), {}))
    assert is_tool_plugin(Missing("Absent", (), {})) is False


# --------------------------------------------------------------------------- late binding and logging

def test_module_attributes_are_read_at_call_time(monkeypatch):
    class DuckMeta(type):
        def __subclasscheck__(cls, sub):
            return sub.__name__.startswith("Duck")

    monkeypatch.setattr(decorators, "BaseTool", DuckMeta("AltBase", (), {}))
    Duck = type("DuckTool", (), {})
    assert tool_plugin("1")(Duck) is Duck and Duck._is_tool_plugin is True
    with pytest.raises(TypeError, match="^EchoTool is not a subclass of BaseTool$"):
        tool_plugin("1")(make_tool())

    monkeypatch.setattr(decorators, "is_tool_plugin", lambda obj: False)
    with pytest.raises(ValueError, match="^DuckTool is not a decorated tool plugin$"):
        get_plugin_metadata(Duck)

    seen = []
    monkeypatch.setattr(decorators, "inspect",
                        type("FakeInspect", (), {"isclass": staticmethod(lambda obj: seen.append(obj) or False)}))
    assert is_tool_plugin(Duck) is False  # the module's own function, not the replacement
    assert seen == [Duck]


class ExplodingText:
    def __str__(self):
        raise ValueError("no text form")

    __format__ = lambda self, format_spec: str(self)


class BrokenInfo:
    def info(self, text):
        raise RuntimeError("log sink down")


@pytest.mark.parametrize("logger,version", [
    (BrokenInfo(), "1.0.0"),
    (object(), "1.0.0"),  # no `info` at all
    (None, "1.0.0"),
    (RecordingLogger(), ExplodingText()),
])
def test_logging_failures_never_stop_the_marking(logger, version, monkeypatch):
    monkeypatch.setattr(decorators, "logger", logger)
    Echo = make_tool()
    assert tool_plugin(version)(Echo) is Echo
    assert Echo._is_tool_plugin is True and Echo._plugin_metadata["version"] is version


def test_log_call_outside_the_exception_family_passes_through(monkeypatch):
    class Stop(BaseException):
        pass

    class Halting:
        def info(self, text):
            raise Stop()

    monkeypatch.setattr(decorators, "logger", Halting())
    Echo = make_tool()
    with pytest.raises(Stop):
        tool_plugin()(Echo)
    # The marks are set before the log line.
    assert Echo._is_tool_plugin is True and Echo._plugin_metadata["version"] == "1.0.0"


def test_isclass_replaced_before_the_first_import_is_called():
    import json
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import inspect, json
        import kest_core.utils
        from langchain_core.tools import BaseTool

        class EchoTool(BaseTool):
            name: str = "echo"
            description: str = "echo"
            def _run(self, text: str) -> str:
                return text

        genuine = inspect.isclass
        seen = []
        inspect.isclass = lambda obj: seen.append(obj) or False
        from kest_plugin.tools.decorators import is_tool_plugin, tool_plugin
        tool_plugin("1")(EchoTool)

        answers = [is_tool_plugin(EchoTool)]
        calls = len(seen)
        inspect.isclass = genuine
        answers.append(is_tool_plugin(EchoTool))
        # A function in the genuine one's likeness is still not the genuine one.
        inspect.isclass = type(genuine)(genuine.__code__, {**vars(inspect), "isinstance": lambda o, t: False})
        answers.append(is_tool_plugin(EchoTool))
        print(json.dumps([answers, calls, len(seen)]))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [[False, True, False], 1, 1]
