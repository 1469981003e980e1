"""Malformed input reaches the caller as the pure-Python rendition's exception.

Every example is run twice: through the extension and through the plain Python
rendition of the package in bench/pyref (loaded under another package name, so
its registries are separate class dicts). Both must raise the same exception
type at the same step, log the same lines, and leave the same registries; the
extension must never raise SystemError, and every pipeline key recorded for a
chatbot must still be cached.
"""

import asyncio
import os
import types

import pytest
from twins import (
    REGISTRIES,
    TRACEBACK_PREFIX,
    Chatbot,
    check_invariant,
    traceback_line,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_pipeline.pipeline.pipeline import Pipeline
from langchain_core.tools import BaseTool

SETTINGS = settings(
    max_examples=int(os.environ.get("KEST_HYPOTHESIS_EXAMPLES", "150")),
    deadline=None,
    # CI replays the same examples every run; a developer's run explores new ones.
    derandomize=os.environ.get("CI") == "true",
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


# --------------------------------------------------------------------------- the two renditions



class Recorder:
    """Stands in for a module logger; tracebacks are kept by their exception line."""

    def __init__(self):
        self.lines = []

    def _add(self, level, text):
        if isinstance(text, str) and text.startswith(TRACEBACK_PREFIX):
            text = traceback_line(text)
        self.lines.append((level, text))

    def info(self, text):
        self._add("info", text)

    def warning(self, text):
        self._add("warning", text)


class swapped_logger:
    """Puts a Recorder in place of a module's logger for the duration of a block."""

    def __init__(self, module):
        self.module = module
        self.recorder = Recorder()

    def __enter__(self):
        self.saved = self.module.logger
        self.module.logger = self.recorder
        return self.recorder

    def __exit__(self, *exc):
        self.module.logger = self.saved


def outcome(call):
    """What a step gave its caller: ("ok", value) or ("raise", exception type)."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the type is what is compared
        assert not isinstance(exc, SystemError), f"SystemError reached the caller: {exc!r}"
        return ("raise", type(exc))


# --------------------------------------------------------------------------- plugins and labels


def plugin_for(r, plugin_name, failing):
    """A builder plugin of rendition `r`; builds of models named in `failing` raise."""

    class Plugin(r.plugin_module.PipelineBuilderPlugin):
        name = plugin_name

        def __init__(self):
            self.builds = 0
            self.cleanups = 0

        async def build(self, pipeline_config):
            self.builds += 1
            model = pipeline_config.get("model_name")
            await asyncio.sleep(0)
            if isinstance(model, str) and model in failing:
                raise RuntimeError(f"build of {model} failed")
            return Pipeline(label=(plugin_name, self.builds), model=repr(model))

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {}

        async def cleanup(self):
            self.cleanups += 1

    return Plugin()


def label(value):
    """A rendition-independent description of what an operation returned or stored."""
    if isinstance(value, Pipeline):
        return ("pipeline", value.label)
    if hasattr(value, "build_initial_state"):
        return ("plugin", value.name, value.builds, value.cleanups)
    if isinstance(value, set):
        return ("set", sorted(map(repr, value)))
    if isinstance(value, dict):
        return ("dict", [(repr(k), label(v)) for k, v in value.items()])
    return repr(value)


def registries(r):
    return {name: label(vars(r.handler_cls)[name]) for name in REGISTRIES}




# --------------------------------------------------------------------------- strategies

def weighted(*choices):
    """One of the strategies, drawn with the given weights (the first shrinks best)."""
    return st.sampled_from([strategy for weight, strategy in choices for _ in range(weight)]).flatmap(
        lambda strategy: strategy
    )


SCALARS = st.one_of(st.none(), st.booleans(), st.integers(-2, 7), st.sampled_from(["", "x", "m1"]))
IDS = weighted(
    (5, st.sampled_from(["c1", "c2", "c3"])),
    (1, st.sampled_from(["", 0, 1, None, ("c1",), 2.5])),
    (1, st.just(["c1"])),  # unhashable
)
MODEL_IDS = weighted(
    (4, st.sampled_from(["m1", "m2", "m3"])),
    (1, st.sampled_from(["", "bad", "Model Two"])),
    (1, st.one_of(st.none(), st.integers(0, 7))),
    (1, st.just(["m1"])),
)
CREDENTIALS = st.one_of(st.none(), st.sampled_from(["", "key-1"]), st.integers(0, 1), st.just([]))
ENV_KWARGS = st.one_of(
    st.fixed_dictionaries({}, optional={"credentials": CREDENTIALS, "region": SCALARS}),
    st.none(),
    st.sampled_from(["", "env", 3, ["credentials"]]),
)
KWARGS = st.one_of(st.dictionaries(st.sampled_from(["t", "k"]), SCALARS, max_size=2), st.none(), st.just(5))
GOOD_ENTRIES = st.one_of(
    st.fixed_dictionaries(
        {"model_id": st.sampled_from(["m1", "m2", "m3"])},
        optional={
            "name": st.sampled_from(["m1", "Model Two"]),
            "model_env_kwargs": st.just({"credentials": "key-1"}),
            "model_kwargs": st.just({"t": 0}),
        },
    ),
    st.fixed_dictionaries({"name": st.sampled_from(["m1", "m2"])}),
)
# Mappings with text keys pass the records' validation whatever their values.
ODD_ENTRIES = st.fixed_dictionaries(
    {},
    optional={
        "model_id": MODEL_IDS,
        "name": MODEL_IDS,
        "model_kwargs": KWARGS,
        "model_env_kwargs": ENV_KWARGS,
        "extra": SCALARS,
    },
)
BAD_ENTRIES = st.one_of(
    st.fixed_dictionaries({"model_id": MODEL_IDS, 7: SCALARS}),  # a key that is not text
    st.sampled_from([None, 3, "m1", ["m1"], ("model_id", "m1")]),
)
VALID_ENTRIES = weighted((3, GOOD_ENTRIES), (2, ODD_ENTRIES))
ENTRIES = weighted((3, GOOD_ENTRIES), (2, ODD_ENTRIES), (1, BAD_ENTRIES))
MODEL_KEYS = st.sampled_from(["a", "b", "c"])
SUPPORTED = st.one_of(
    st.dictionaries(MODEL_KEYS, GOOD_ENTRIES, min_size=1, max_size=3),
    st.dictionaries(MODEL_KEYS, ENTRIES, max_size=3),
    st.lists(ENTRIES, max_size=2),
    st.sampled_from([None, 0, "m1", ("m1",)]),
)
GOOD_PIPELINE_CONFIGS = st.fixed_dictionaries(
    {"pipeline_preset_id": st.just("p1"), "supported_models": SUPPORTED},
    optional={"use_docproc": st.booleans(), "max_file_size": st.integers(0, 9), "api_key": st.just("config-key")},
)
CONFIGS = st.one_of(
    GOOD_PIPELINE_CONFIGS,
    GOOD_PIPELINE_CONFIGS,
    GOOD_PIPELINE_CONFIGS,
    st.fixed_dictionaries(
        {
            "pipeline_preset_id": st.one_of(st.just("p1"), st.none(), st.integers(0, 1)),
            "supported_models": SUPPORTED,
        },
        optional={"use_docproc": SCALARS, "max_file_size": SCALARS, 9: SCALARS},
    ),
    st.fixed_dictionaries({}, optional={"use_docproc": st.booleans(), "pipeline_preset_id": st.just("p1")}),
    st.sampled_from([None, [], ["pipeline_preset_id"], "config", 0]),
)
CATALOGS = st.one_of(
    st.none(),
    st.none(),
    st.just({}),
    st.builds(lambda n: {n: PromptBuilderCatalog(n)}, st.sampled_from(["pb"])),
    st.builds(lambda n: {n: LMRequestProcessorCatalog(n)}, st.sampled_from(["lm"])),
    st.sampled_from([{"x": 1}, [PromptBuilderCatalog("pb")], "cat", {3: None}]),
)
TYPES = st.one_of(st.sampled_from(["A", "B", "C"]), st.sampled_from(["A", "B"]), st.sampled_from([None, 0, ""]), st.just(["A"]))
SECTION_KEYS = ("type", "config", "prompt_builder_catalogs", "lmrp_catalogs")


@st.composite
def sections(draw):
    kind = draw(st.sampled_from(["full"] * 6 + ["missing", "empty", "other"]))
    if kind == "empty":
        return draw(st.sampled_from([None, {}, "", 0]))
    if kind == "other":
        return draw(st.sampled_from([["type"], "type", 5, ("A",), {"type"}]))
    section = {
        "type": draw(TYPES),
        "config": draw(CONFIGS),
        "prompt_builder_catalogs": draw(CATALOGS),
        "lmrp_catalogs": draw(CATALOGS),
    }
    if kind == "missing":
        del section[draw(st.sampled_from(SECTION_KEYS))]
    return section



class NoPipeline:
    """A chatbot object without the `pipeline` attribute."""


CHATBOTS = st.one_of(
    sections().map(Chatbot),
    sections().map(Chatbot),
    sections().map(Chatbot),
    st.sampled_from([NoPipeline(), None, Chatbot(None)]),
)
CHATBOT_MAPS = st.dictionaries(IDS.filter(lambda i: not isinstance(i, list)), CHATBOTS, max_size=3)
# What the handler is given as the application configuration: the real model or a stand-in
# with only `chatbots` (whose value may then be anything).
GOOD_SECTIONS = st.fixed_dictionaries(
    {
        "type": st.sampled_from(["A", "B"]),
        "config": st.fixed_dictionaries(
            {
                "pipeline_preset_id": st.just("p1"),
                "supported_models": st.dictionaries(MODEL_KEYS, VALID_ENTRIES, max_size=3),
            },
            optional={"use_docproc": st.booleans(), "max_file_size": st.integers(0, 9)},
        ),
        "prompt_builder_catalogs": st.one_of(st.none(), st.just({"pb": PromptBuilderCatalog("pb")})),
        "lmrp_catalogs": st.one_of(st.none(), st.just({"lm": LMRequestProcessorCatalog("lm")})),
    }
)
CHATBOT_IDS = st.sampled_from(["c1", "c2", "c3"])
GOOD_CONFIGS = st.tuples(st.just("model"), st.dictionaries(CHATBOT_IDS, GOOD_SECTIONS.map(Chatbot), max_size=3))
ANY_CONFIGS = st.tuples(st.just("model"), st.dictionaries(CHATBOT_IDS, CHATBOTS, max_size=3))
DUCK_CONFIGS = st.tuples(st.just("duck"), st.one_of(CHATBOT_MAPS, st.sampled_from([None, [], "c1", 3])))
NO_CONFIG = st.tuples(st.just("none"), st.none())
# The configuration the handler is constructed with is mostly sound, so that the steps after
# it get to run; the ones handed to create and update are more often malformed.
INITIAL_CONFIGS = weighted((6, GOOD_CONFIGS), (2, ANY_CONFIGS), (1, DUCK_CONFIGS), (1, NO_CONFIG))
APP_CONFIGS = weighted((2, GOOD_CONFIGS), (3, ANY_CONFIGS), (1, DUCK_CONFIGS), (1, NO_CONFIG))
QUERIES = ("get_pipeline_config", "get_pipeline_type", "get_use_docproc", "get_max_file_size", "get_pipeline_builder")
CHATBOT_ID_LISTS = st.one_of(st.lists(IDS, max_size=3), st.sampled_from([None, 5, "c1"]), st.tuples(IDS))


class BadText:
    """A value whose text form cannot be taken."""

    def __str__(self):
        raise ValueError("no text form")

    __format__ = __str__


STEPS = st.one_of(
    st.tuples(st.just("create"), APP_CONFIGS, IDS),
    st.tuples(st.just("update"), APP_CONFIGS, CHATBOT_ID_LISTS),
    st.tuples(st.just("delete"), IDS),
    st.tuples(st.sampled_from(QUERIES), IDS),
    st.tuples(st.just("aget_pipeline"), IDS, st.one_of(MODEL_IDS, st.just(BadText()))),
    st.tuples(st.just("aget_pipeline_builder"), IDS),
    st.tuples(st.just("hit"), st.integers(0, 3)),
    st.tuples(st.just("cleanup")),
    st.tuples(st.just("injections"), st.sampled_from(["handler", None, 3])),
)
SCENARIOS = st.fixed_dictionaries(
    {
        "initial": INITIAL_CONFIGS,
        "storage": st.sampled_from(["storage", None, 7]),
        "plugins": st.lists(st.sampled_from(["A", "B"]), min_size=1, max_size=2, unique=True),
        "failing": st.sets(st.sampled_from(["m1", "m2", "bad"]), max_size=2),
        "steps": st.lists(STEPS, max_size=8),
    }
)


# --------------------------------------------------------------------------- running a scenario


def app_config_for(r, given):
    kind, chatbots = given
    if kind == "model":
        return r.app_config.AppConfig(chatbots=chatbots, user_chatbots={})
    if kind == "duck":
        return types.SimpleNamespace(chatbots=chatbots)
    return None


async def play(r, scenario):
    """Runs one scenario on rendition `r`; returns what each step gave back."""
    handler_cls = r.handler_cls
    storage = r.storage if scenario["storage"] == "storage" else scenario["storage"]
    results = []
    constructed = outcome(lambda: handler_cls(app_config_for(r, scenario["initial"]), storage))
    results.append(("construct", constructed[0] if constructed[0] == "ok" else constructed))
    if constructed[0] != "ok":
        return results
    handler = constructed[1]
    plugins = {name: plugin_for(r, name, scenario["failing"]) for name in scenario["plugins"]}

    async def step(coro_fn):
        try:
            return ("ok", label(await coro_fn()))
        except Exception as exc:  # noqa: BLE001
            assert not isinstance(exc, SystemError), f"SystemError reached the caller: {exc!r}"
            return ("raise", type(exc))

    for plugin in plugins.values():
        results.append(("init", await step(lambda: handler_cls.ainitialize_plugin(handler, plugin))))
    for op, *args in scenario["steps"]:
        if op == "create":
            result = await step(lambda: handler.create_chatbot(app_config_for(r, args[0]), args[1]))
        elif op == "update":
            result = await step(lambda: handler.update_chatbots(app_config_for(r, args[0]), args[1]))
        elif op == "delete":
            result = await step(lambda: handler.delete_chatbot(args[0]))
        elif op == "aget_pipeline":
            result = await step(lambda: handler.aget_pipeline(args[0], args[1]))
        elif op == "hit":
            # A key that is cached at this point, if any: the two renditions hold the same keys.
            keys = list(handler_cls._pipeline_cache) or [("c1", "m1")]
            chatbot_id, model_id = keys[args[0] % len(keys)]
            result = await step(lambda: handler.aget_pipeline(chatbot_id, model_id))
        elif op == "aget_pipeline_builder":
            result = await step(lambda: handler.aget_pipeline_builder(args[0]))
        elif op == "cleanup":
            result = await step(lambda: handler_cls.acleanup_plugins(handler))
        elif op == "injections":
            target = handler if args[0] == "handler" else args[0]
            result = outcome(lambda: len(handler_cls.create_injections(target)))
        else:
            result = outcome(lambda: label(getattr(handler, op)(args[0])))
        results.append((op, result))
        check_invariant(r)
    return results


def run(r, scenario):
    r.clear()
    try:
        with swapped_logger(r.handler_module) as log:
            results = asyncio.run(play(r, scenario))
        check_invariant(r)
        return results, log.lines, registries(r)
    finally:
        r.clear()


@SETTINGS
@given(scenario=SCENARIOS)
def test_handler_steps_fail_as_the_rendition_does(renditions, scenario):
    native, reference = renditions
    expected = run(reference, scenario)
    got = run(native, scenario)
    assert got[0] == expected[0], "results of the steps differ"
    assert got[1] == expected[1], "log lines differ"
    assert got[2] == expected[2], "registries differ"


@SETTINGS
@given(
    chatbots=st.one_of(CHATBOT_MAPS, st.sampled_from([None, [], "c1", 3, [("c1", None)]])),
    user_chatbots=st.one_of(
        st.dictionaries(st.sampled_from(["u1", "u2"]), st.lists(st.sampled_from(["c1", "c2"]), max_size=2)),
        st.sampled_from([None, [], {"u1": "c1"}, {"u1": [1]}, {1: []}, {"u1": None}]),
    ),
    omit=st.sampled_from([None, "chatbots", "user_chatbots"]),
)
def test_app_config_validation_fails_as_the_rendition_does(renditions, chatbots, user_chatbots, omit):
    fields = {"chatbots": chatbots, "user_chatbots": user_chatbots}
    fields.pop(omit, None)
    results = []
    for r in renditions:
        made = outcome(lambda: r.app_config.AppConfig(**fields))
        if made[0] == "ok":
            made = ("ok", (list(made[1].chatbots.items()), made[1].user_chatbots))
        results.append(made)
    assert results[0] == results[1]


# --------------------------------------------------------------------------- tool decorators


def _tool_class(name):
    return type(name, (BaseTool,), {"__annotations__": {"name": str, "description": str}, "name": name.lower(),
                                     "description": "a tool", "_run": lambda self, *a, **k: None,
                                     "__module__": __name__})


# Each makes a fresh subject, so that marking in one rendition cannot leak into the other.
SUBJECTS = {
    "tool": lambda: _tool_class("SearchTool"),
    "plain class": lambda: type("Plain", (), {}),
    "self-marked class": lambda: type("SelfMarked", (), {"_is_tool_plugin": True, "_plugin_metadata": {"v": 1}}),
    "marked without metadata": lambda: type("Bare", (), {"_is_tool_plugin": True}),
    "truthy mark": lambda: type("Truthy", (), {"_is_tool_plugin": 1}),
    "tool instance": lambda: _tool_class("InstTool")(),
    "function": lambda: (lambda: None),
    "int": lambda: 3,
    "none": lambda: None,
    "text": lambda: "SearchTool",
    "generic alias": lambda: list[int],
    "module": lambda: types.ModuleType("m"),
}


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    subject=st.sampled_from(sorted(SUBJECTS)),
    version=st.one_of(st.sampled_from(["1.0.0", "", "2"]), st.none(), st.integers(0, 3), st.just(["1"])),
    order=st.permutations(["decorate", "is", "metadata"]),
)
def test_tool_decorators_fail_as_the_rendition_does(renditions, subject, version, order):
    results = []
    for r in renditions:
        target = SUBJECTS[subject]()
        steps = {
            "decorate": lambda: label(r.decorators.tool_plugin(version)(target) is target),
            "is": lambda: r.decorators.is_tool_plugin(target),
            "metadata": lambda: label(r.decorators.get_plugin_metadata(target)),
        }
        with swapped_logger(r.decorators) as log:
            results.append(([(name, outcome(steps[name])) for name in order], log.lines))
    assert results[0] == results[1]
