"""How the handler reaches its registries, its `_validate_pipeline` and a record's fields.

Python code can change what `handler._builders` or `record.pipeline_config` gives at any time:
rebinding on the class or a base, an instance attribute, a property, `__getattribute__`,
`__getattr__`, reassigning `__class__`, mutating a record's class. Whatever the handler keeps
between calls must see every one of them. Each scenario runs on the extension and on the
pure-Python rendition in bench/pyref and must give the same trace: results, exceptions (type and
text), log lines and hook calls. Every operation runs several times between changes, since a
first call may fill what later calls reuse.
"""

import collections
import gc
import inspect
import weakref
from unittest import mock

import pytest
from twins import REGISTRIES, TRACEBACK_PREFIX, traceback_line

from kest_pipeline.pipeline.pipeline import Pipeline

ROUNDS = 3


def section(*models, **config):
    return {
        "type": "A",
        "config": {
            "pipeline_preset_id": "p",
            "supported_models": {f"k{i}": {"model_id": m} for i, m in enumerate(models)},
            **config,
        },
        "prompt_builder_catalogs": None,
        "lmrp_catalogs": None,
    }


SECTIONS = {"c1": section("m1", use_docproc=True, max_file_size=10), "c2": section("m1")}
OTHER_CONFIG = {"supported_models": {"k": {"model_id": "m1"}}, "use_docproc": False, "max_file_size": 7}


def label(value):
    """A rendition-independent description of what an operation gave."""
    if isinstance(value, Pipeline):
        return ("pipeline",) + tuple(value.label)
    if hasattr(value, "build_initial_state"):
        return ("plugin", value.tag)
    if isinstance(value, dict):
        return {repr(k): label(v) for k, v in value.items()}
    if isinstance(value, (str, int, float, type(None))):
        return value
    return type(value).__qualname__


class Twin:
    """One rendition under test, with what its scenario observed in `trace`."""

    def __init__(self, rendition):
        self.r = rendition
        self.H = rendition.handler_cls
        self.Config = rendition.handler_module.ChatbotConfig
        self.trace = []
        self.reads = []  # attribute reads seen by hooks during the current step
        self.counts = False  # compare how often each was read, not only which were
        self.config = rendition.config(SECTIONS)
        twin = self

        class Plugin(rendition.plugin_module.PipelineBuilderPlugin):
            name = "A"

            def __init__(self, tag):
                self.tag = tag
                self.builds = 0

            async def build(self, pipeline_config):
                self.builds += 1
                return Pipeline(label=(self.tag, pipeline_config["model_name"], self.builds))

            def build_initial_state(self, request_config, pipeline_config, **kwargs):
                return {}

        self.Plugin = Plugin
        self.plugin = Plugin("main")

        class Log:
            def _line(self, level, text):
                if text.startswith(TRACEBACK_PREFIX):
                    text = traceback_line(text)
                twin.trace.append(("log", level, text))

            def info(self, text):
                self._line("info", text)

            def warning(self, text):
                self._line("warning", text)

        self.log = Log()

    def record(self, chatbot_id, config=None):
        sec = SECTIONS[chatbot_id]
        return self.Config(pipeline_type="A", pipeline_config=config or sec["config"],
                           prompt_builder_catalogs=None, lmrp_catalogs=None)

    def handler(self, cls=None):
        """A handler of `cls` over c1 and c2, the plugin registered, c1's m1 pipeline cached."""
        handler = (cls or self.H)(self.config, self.r.storage)
        self.H._plugins["A"] = self.plugin
        self.H._builders["c1"] = self.plugin
        self.H._pipeline_cache[("c1", "m1")] = Pipeline(label=("seeded", "m1", 0))
        self.H._chatbot_configs.pop("c2", None)
        self.trace.clear()
        return handler

    def read(self, what):
        self.reads.append(what)

    def note(self, *event):
        self.trace.append(event)

    async def step(self, name, call, counts=None):
        """Run one operation; its outcome and the attribute reads hooks saw go to the trace.

        Reads are compared as the set of names unless counted: how often the operations read
        a registry is pinned by test_registry_reads_per_operation alone.
        """
        counts = self.counts if counts is None else counts
        self.reads = []
        try:
            value = call()
            if inspect.isawaitable(value):
                value = await value
            result = ("ok", label(value))
        except Exception as exc:  # noqa: BLE001 - type and text are what is compared
            assert not isinstance(exc, SystemError), f"SystemError from {name}: {exc!r}"
            result = ("raise", type(exc).__name__, str(exc))
        reads = sorted(collections.Counter(map(repr, self.reads)).items()) if counts else \
            sorted(set(map(repr, self.reads)))
        self.trace.append((name, result, reads))
        return result

    async def rounds(self, handler, times=ROUNDS):
        for _ in range(times):
            for name, op in ROUND:
                await self.step(name, lambda: op(handler, self))


# Every operation that reads what the scenarios change, a hit and a miss of each serving one,
# and a chatbot's whole life (created, served, deleted, missed), so each round leaves the
# registries as it found them.
ROUND = [
    ("get_pipeline_config c1", lambda h, t: h.get_pipeline_config("c1")),
    ("get_pipeline_type c1", lambda h, t: h.get_pipeline_type("c1")),
    ("get_use_docproc c1", lambda h, t: h.get_use_docproc("c1")),
    ("get_max_file_size c1", lambda h, t: h.get_max_file_size("c1")),
    ("get_pipeline_config ghost", lambda h, t: h.get_pipeline_config("ghost")),
    ("get_pipeline_type ghost", lambda h, t: h.get_pipeline_type("ghost")),
    ("get_pipeline_builder c1", lambda h, t: h.get_pipeline_builder("c1")),
    ("aget_pipeline_builder c1", lambda h, t: h.aget_pipeline_builder("c1")),
    ("aget_pipeline c1 m1", lambda h, t: h.aget_pipeline("c1", "m1")),
    ("aget_pipeline c1 zz", lambda h, t: h.aget_pipeline("c1", "zz")),
    ("get_pipeline_builder ghost", lambda h, t: h.get_pipeline_builder("ghost")),
    ("update_chatbots c2", lambda h, t: h.update_chatbots(t.config, ["c2"])),
    ("aget_pipeline c2 m1", lambda h, t: h.aget_pipeline("c2", "m1")),
    ("delete_chatbot c2", lambda h, t: h.delete_chatbot("c2")),
    ("aget_pipeline c2 m1 deleted", lambda h, t: h.aget_pipeline("c2", "m1")),
]


class ClassState:
    """Puts a class's own attributes back as they were."""

    def __init__(self, cls):
        self.cls = cls
        self.saved = dict(vars(cls))

    def restore(self):
        for name in [n for n in vars(self.cls) if n not in self.saved]:
            delattr(self.cls, name)
        for name, value in self.saved.items():
            if vars(self.cls).get(name, self) is not value:
                setattr(self.cls, name, value)


@pytest.fixture
def twins(renditions):
    """Both renditions with clean registries and their own logger; class attributes restored."""
    pair = [Twin(r) for r in renditions]
    states = [ClassState(t.H) for t in pair]
    saved_loggers = [t.r.handler_module.logger for t in pair]
    for t in pair:
        t.r.clear()
        t.r.handler_module.logger = t.log
    try:
        yield pair
    finally:
        for t, state, logger in zip(pair, states, saved_loggers):
            state.restore()
            t.r.handler_module.logger = logger
            t.r.clear()


async def run_both(twins, scenario, *args):
    """The scenario on each rendition; their traces must agree. Returns the reference trace."""
    for t in twins:
        await scenario(t, *args)
    native, reference = (t.trace for t in twins)
    for at, (mine, theirs) in enumerate(zip(native, reference)):
        assert mine == theirs, f"entry {at} differs"
    assert len(native) == len(reference)
    return reference


def outcomes(trace, name):
    return [entry[1] for entry in trace if entry[0] == name]


# --------------------------------------------------------------------------- 1, 2: rebinding

def replacement(t, name):
    """A mapping for `name` that answers differently from the class's own."""
    return {
        "_pipeline_cache": lambda: {("c1", "m1"): Pipeline(label=("swapped", "m1", 0))},
        "_chatbot_configs": lambda: {"c1": t.record("c1", dict(OTHER_CONFIG))},
        "_builders": lambda: {"c1": t.Plugin("swapped")},
        "_plugins": lambda: {"A": t.Plugin("other-type")},
        "_chatbot_pipeline_keys": lambda: {},
    }[name]()


# Instances of a class with slots of its own keep their attributes in a dict of the usual
# kind; a plain subclass's instances keep them inline (3.13), which the interpreter reports
# differently to those who watch the dict.
LAYOUTS = {"plain": lambda t: None, "slotted": lambda t: type("Slotted", (t.H,), {"__slots__": ("extra",)})}


REBOUND = ["_pipeline_cache", "_chatbot_configs", "_builders", "_plugins", "_chatbot_pipeline_keys"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", REBOUND)
async def test_registry_rebound_and_deleted_on_the_class(twins, name, layout):
    async def scenario(t):
        h = t.handler(LAYOUTS[layout](t))
        own = vars(t.H)[name]
        await t.rounds(h)
        setattr(t.H, name, replacement(t, name))
        await t.rounds(h)
        setattr(t.H, name, own)
        await t.rounds(h)
        delattr(t.H, name)
        await t.rounds(h)
        setattr(t.H, name, own)
        await t.rounds(h)

    trace = await run_both(twins, scenario)
    if name == "_pipeline_cache" and layout == "plain":
        hits = outcomes(trace, "aget_pipeline c1 m1")
        assert hits[ROUNDS] == ("ok", ("pipeline", "swapped", "m1", 0))
        assert hits[3 * ROUNDS] == ("raise", "AttributeError",
                                    "'PipelineHandler' object has no attribute '_pipeline_cache'")


@pytest.mark.parametrize("name", ["_pipeline_cache", "_chatbot_configs", "_builders"])
async def test_registry_rebound_along_the_class_tree(twins, name):
    async def scenario(t):
        class Sub(t.H):
            pass

        class SubSub(Sub):
            pass

        base, sub, subsub = t.handler(), t.handler(Sub), t.handler(SubSub)
        own = vars(t.H)[name]
        for h in (sub, subsub, base):
            await t.rounds(h)
        setattr(t.H, name, replacement(t, name))  # on the base, instances of subclasses used
        for h in (sub, subsub, base):
            await t.rounds(h)
        setattr(t.H, name, own)
        setattr(Sub, name, replacement(t, name))  # on the subclass, a base instance used
        for h in (base, subsub, sub):
            await t.rounds(h)
        delattr(Sub, name)
        for h in (subsub, base, sub):
            await t.rounds(h)

    await run_both(twins, scenario)


# --------------------------------------------------------------------------- 3: instance attributes

@pytest.mark.parametrize("layout", LAYOUTS)
async def test_instance_attributes_shadow_the_class(twins, layout):
    async def scenario(t):
        t.counts = True
        h = t.handler(LAYOUTS[layout](t))
        await t.rounds(h)
        h._chatbot_configs = replacement(t, "_chatbot_configs")
        await t.rounds(h)
        del h._chatbot_configs
        await t.rounds(h)
        h.__dict__["_builders"] = replacement(t, "_builders")
        h.__dict__["_pipeline_cache"] = replacement(t, "_pipeline_cache")
        await t.rounds(h)
        del h.__dict__["_builders"], h.__dict__["_pipeline_cache"]
        await t.rounds(h)
        # Found on the instance, so called without the handler.
        h._validate_pipeline = lambda *args: t.note("validate", *map(label, args))
        await t.rounds(h)
        del h._validate_pipeline
        await t.rounds(h)
        # Every way of changing the instance's dict, and a key that is not text.
        vars(h).update(_pipeline_cache=replacement(t, "_pipeline_cache"))
        await t.rounds(h)
        vars(h).pop("_pipeline_cache")
        vars(h).setdefault("_builders", replacement(t, "_builders"))
        await t.rounds(h)
        h.__dict__ = {**vars(h), "_chatbot_configs": replacement(t, "_chatbot_configs")}
        await t.rounds(h)
        vars(h).clear()
        await t.rounds(h)
        h.__dict__ = {1: "not text", "app_config": t.config, "chat_history_storage": t.r.storage}
        await t.rounds(h)
        vars(h)["_builders"] = replacement(t, "_builders")
        await t.rounds(h)

    trace = await run_both(twins, scenario)
    assert ("validate", "c1") in trace


# --------------------------------------------------------------------------- 4: _validate_pipeline

class Check:
    """A callable object that is no descriptor: a class attribute of it is called as it stands."""

    def __init__(self, twin):
        self.twin = twin

    def __call__(self, *args):
        self.twin.note("check", *map(label, args))


def validator_function(t):
    def validate(self, chatbot_id):
        t.note("function", type(self).__name__, chatbot_id)
    return validate


def validator_raising(t):
    def validate(self, chatbot_id):
        t.note("raising", chatbot_id)
        raise LookupError(f"refused {chatbot_id}")
    return validate


VALIDATORS = {
    "function": validator_function,
    "raising its own error": validator_raising,
    "staticmethod": lambda t: staticmethod(lambda *args: t.note("static", *map(label, args))),
    "classmethod": lambda t: classmethod(lambda cls, *args: t.note("class", cls.__name__, *args)),
    "callable object": Check,
    "not callable": lambda t: None,
}

CONFIG_QUERIES = [name for name, _ in ROUND[:6]]


async def query_rounds(t, h, times=ROUNDS):
    for _ in range(times):
        for name, op in ROUND[:6]:
            await t.step(name, lambda: op(h, t))


@pytest.mark.parametrize("kind", VALIDATORS)
async def test_validate_pipeline_replaced_on_the_class(twins, kind):
    async def scenario(t):
        h = t.handler()
        await query_rounds(t, h)
        with mock.patch.object(t.H, "_validate_pipeline", VALIDATORS[kind](t)):
            await query_rounds(t, h)
        await query_rounds(t, h)

    trace = await run_both(twins, scenario)
    validated = 4 * ROUNDS  # every query but get_pipeline_type, each round under the patch
    assert len([e for e in trace if e[0] not in CONFIG_QUERIES]) == (0 if kind == "not callable" else validated)


async def test_validate_pipeline_as_a_mock_and_overridden_in_subclasses(twins):
    async def scenario(t):
        class Strict(t.H):
            def _validate_pipeline(self, chatbot_id):
                t.note("strict", type(self).__name__, chatbot_id)
                if chatbot_id != "c1":
                    raise KeyError(f"strict: {chatbot_id}")
                return super()._validate_pipeline(chatbot_id)

        class Stricter(Strict):
            def _validate_pipeline(self, chatbot_id):
                t.note("stricter", chatbot_id)
                return super()._validate_pipeline(chatbot_id)

        h, strict, stricter = t.handler(), t.handler(Strict), t.handler(Stricter)
        for handler in (h, strict, stricter, h):
            await query_rounds(t, handler)
        with mock.patch.object(t.H, "_validate_pipeline") as spy:
            for handler in (h, strict, h):
                await query_rounds(t, handler)
            t.note("mock", [tuple(map(label, c.args)) for c in spy.call_args_list])
        with mock.patch.object(Strict, "_validate_pipeline", validator_raising(t)):
            await query_rounds(t, stricter)
        await query_rounds(t, stricter)

    await run_both(twins, scenario)


# --------------------------------------------------------------------------- 5: hooks on reading

def counting_properties(t, names=REGISTRIES):
    """A property for each of `names` that notes its read and gives the class's own mapping."""
    def make(name):
        return property(lambda self: (t.read(name), vars(t.H)[name])[1])
    return {name: make(name) for name in names}


def sub_with_properties(t):
    return type(t.H)("Sub", (t.H,), counting_properties(t))


def sub_with_getattribute(t):
    class Sub(t.H):
        def __getattribute__(self, name):
            t.read(name)
            return super().__getattribute__(name)
    return Sub


def sub_with_getattr(t):
    """Every registry missing through normal lookup, so `__getattr__` serves it."""
    def missing(self):
        raise AttributeError("not here")

    def __getattr__(self, name):
        t.read(("getattr", name))
        if name in REGISTRIES:
            return vars(t.H)[name]
        raise AttributeError(name)

    body = {name: property(missing) for name in REGISTRIES}
    body["__getattr__"] = __getattr__
    return type(t.H)("Sub", (t.H,), body)


HOOKED = {"property": sub_with_properties, "__getattribute__": sub_with_getattribute,
          "__getattr__": sub_with_getattr}

@pytest.mark.parametrize("hook, op", [(hook, name) for hook in HOOKED for name, _ in ROUND])
async def test_registry_reads_per_operation(twins, hook, op):
    call = dict(ROUND)[op]

    async def scenario(t):
        h = t.handler(HOOKED[hook](t))
        for _ in range(ROUNDS):
            await t.step(op, lambda: call(h, t), counts=True)

    trace = await run_both(twins, scenario)
    assert any(reads for *_, reads in trace)


async def test_registry_that_answers_differently_on_each_read(twins):
    """A hit whose second membership test finds nothing raises, as the steps say."""

    async def scenario(t):
        flip = [0]

        class Sub(t.H):
            @property
            def _pipeline_cache(self):
                flip[0] += 1
                return vars(t.H)["_pipeline_cache"] if flip[0] % 2 else {}

        h = t.handler(Sub)
        for _ in range(ROUNDS):
            flip[0] = 0
            await t.step("hit", lambda: h.aget_pipeline("c1", "m1"))

    await run_both(twins, scenario)


async def test_hooks_added_and_removed_after_use(twins):
    async def scenario(t):
        class Sub(t.H):
            pass

        h = t.handler(Sub)
        await t.rounds(h)

        def __getattribute__(self, name):
            t.read(name)
            return object.__getattribute__(self, name)

        Sub.__getattribute__ = __getattribute__
        await t.rounds(h)
        del Sub.__getattribute__
        await t.rounds(h)
        for name, prop in counting_properties(t, ["_builders", "_pipeline_cache"]).items():
            setattr(Sub, name, prop)
        await t.rounds(h)
        Sub._pipeline_cache = property(lambda self: replacement(t, "_pipeline_cache"))
        await t.rounds(h)
        del Sub._builders, Sub._pipeline_cache
        await t.rounds(h)
        def gone(self):
            raise AttributeError("gone")

        Sub._chatbot_configs = property(gone)
        await t.rounds(h)
        Sub.__getattr__ = lambda self, name: (t.read(("getattr", name)), vars(t.H)[name])[1]
        await t.rounds(h)
        del Sub.__getattr__, Sub._chatbot_configs
        await t.rounds(h)

    trace = await run_both(twins, scenario)
    assert ("ok", ("pipeline", "swapped", "m1", 0)) in outcomes(trace, "aget_pipeline c1 m1")


# --------------------------------------------------------------------------- 6: __class__ reassigned

async def test_class_reassigned_between_calls(twins):
    async def scenario(t):
        class Own(t.H):
            _pipeline_cache = {("c1", "m1"): Pipeline(label=("own", "m1", 0))}
            _builders = {}

            def _validate_pipeline(self, chatbot_id):
                t.note("own validate", chatbot_id)

        h, own = t.handler(), t.handler(Own)
        for first, second in ((h, Own), (own, t.H)):
            back = type(first)
            await t.rounds(first)
            first.__class__ = second
            await t.rounds(first)
            first.__class__ = back
            await t.rounds(first)

    await run_both(twins, scenario)


# --------------------------------------------------------------------------- 7: records

class Fields:
    """A record's four fields, as plain attributes in the instance dict."""

    def __init__(self, config):
        self.pipeline_type = "A"
        self.pipeline_config = config
        self.prompt_builder_catalogs = None
        self.lmrp_catalogs = None


class Slotted:
    __slots__ = ("pipeline_type", "pipeline_config", "prompt_builder_catalogs", "lmrp_catalogs")

    def __init__(self, config):
        Fields.__init__(self, config)


def record_kinds(t):
    """name -> (record, changes made to it, or its class, between rounds)."""
    c1 = SECTIONS["c1"]["config"]

    class Plain(Fields):
        pass

    class Described(Fields):
        pass

    def add_property(cls, value):
        def change(rec):
            cls.pipeline_config = property(lambda self: (t.read("property"), value)[1])
        return change

    def remove(cls, name):
        return lambda rec: delattr(cls, name)

    class Fallback:
        def __init__(self):
            self.pipeline_type = "A"

        def __getattr__(self, name):
            t.read(("getattr", name))
            if name == "pipeline_config":
                return c1
            raise AttributeError(f"no {name} here")

    class Watched(Fields):
        def __getattribute__(self, name):
            t.read(name)
            return object.__getattribute__(self, name)

    class Incomplete:
        pipeline_type = "A"

    class Config(t.Config):
        @property
        def pipeline_type(self):
            t.read("pipeline_type property")
            return "A"

    def hook_getattribute(cls):
        def change(rec):
            cls.__getattribute__ = lambda self, name: (t.read(name), object.__getattribute__(self, name))[1]
        return change

    described = Described(c1)
    plain = Plain(c1)
    return {
        "plain object": (plain, [lambda rec: rec.__dict__.update(pipeline_config=dict(OTHER_CONFIG)),
                                 lambda rec: delattr(rec, "pipeline_config")]),
        "property added after use": (described, [add_property(Described, OTHER_CONFIG),
                                                 remove(Described, "pipeline_config")]),
        "slots": (Slotted(c1), [lambda rec: setattr(rec, "pipeline_config", dict(OTHER_CONFIG))]),
        "__getattr__ only": (Fallback(), [lambda rec: setattr(rec, "pipeline_config", OTHER_CONFIG)]),
        "__getattribute__": (Watched(c1), [remove(Watched, "__getattribute__")]),
        "__getattribute__ assigned after use": (Plain(c1), [hook_getattribute(Plain),
                                                           remove(Plain, "__getattribute__")]),
        "ChatbotConfig": (t.record("c1"), [lambda rec: setattr(rec, "pipeline_config", dict(OTHER_CONFIG))]),
        "ChatbotConfig subclass with a property": (
            Config(pipeline_type="B", pipeline_config=c1, prompt_builder_catalogs=None, lmrp_catalogs=None),
            [add_property(Config, OTHER_CONFIG)]),
        "pipeline_config missing": (Incomplete(), [lambda rec: setattr(rec, "pipeline_config", c1)]),
    }


RECORD_KINDS = ["plain object", "property added after use", "slots", "__getattr__ only",
                "__getattribute__", "__getattribute__ assigned after use", "ChatbotConfig",
                "ChatbotConfig subclass with a property", "pipeline_config missing"]


@pytest.mark.parametrize("kind", RECORD_KINDS)
async def test_record_kinds_and_their_changes(twins, kind):
    async def scenario(t):
        t.counts = True  # the handler itself is plain: only the record's hooks are seen
        h = t.handler()
        record, changes = record_kinds(t)[kind]
        await t.rounds(h)
        t.H._chatbot_configs["c1"] = record
        await t.rounds(h)
        for change in changes:
            change(record)
            await t.rounds(h)

    trace = await run_both(twins, scenario)
    assert len({repr(e) for e in trace if e[0] == "get_pipeline_config c1"}) > 1


# --------------------------------------------------------------------------- 8: many types in turn

async def test_many_handler_and_record_types_in_turn(twins):
    async def scenario(t):
        handlers = [t.handler()]
        for i in range(6):
            sub = type(t.H)(f"Sub{i}", (t.H,), {"_pipeline_cache": {("c1", "m1"): Pipeline(label=("sub", "m1", i))}}
                            if i % 2 else {})
            handlers.append(t.handler(sub))
        records = []
        for i in range(4):
            cls = type(f"Record{i}", (Fields,), {})
            records.append(cls({"supported_models": {}, "use_docproc": 10 + i, "max_file_size": i}))
        records.append(t.record("c1"))
        for i in range(60):
            h = handlers[i % len(handlers)]
            t.H._chatbot_configs["c1"] = records[i % len(records)]
            for name in ("get_use_docproc c1", "get_max_file_size c1", "get_pipeline_type c1",
                         "aget_pipeline c1 m1", "get_pipeline_builder c1"):
                await t.step(name, lambda: dict(ROUND)[name](h, t))

    trace = await run_both(twins, scenario)
    assert len(set(outcomes(trace, "get_use_docproc c1"))) == 5
    assert len(set(outcomes(trace, "aget_pipeline c1 m1"))) == 4


# --------------------------------------------------------------------------- 9: what stays alive



async def drop_and_collect(t, last_used_is_dropped):
    """Whether a handler subclass, its instance, and a record type are freed once dropped."""
    class Sub(t.H):
        pass

    class Record(Fields):
        pass

    h = t.handler(Sub)
    t.H._chatbot_configs["c1"] = Record(SECTIONS["c1"]["config"])
    await t.rounds(h)
    refs = [weakref.ref(x) for x in (Sub, h, Record)]
    t.H._chatbot_configs["c1"] = t.record("c1")
    if not last_used_is_dropped:
        await t.rounds(t.handler())
    del Sub, Record, h
    t.trace.clear()
    gc.collect()
    return [ref() is None for ref in refs]


@pytest.mark.parametrize("last_used_is_dropped", [False, True],
                         ids=["others used since", "dropped types used last"])
async def test_dropped_types_are_freed(twins, last_used_is_dropped):
    freed = [await drop_and_collect(t, last_used_is_dropped) for t in twins]
    assert freed[1] == [True, True, True]
    assert freed[0] == freed[1]


# --------------------------------------------------------------------------- a class changed while it is read

@pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")
@pytest.mark.parametrize("name", ["_pipeline_cache", "_chatbot_configs", "_builders"])
async def test_class_changed_by_a_key_compared_while_the_name_is_looked_up(twins, name):
    """A key of the class dict whose hash is the name's rebinds the registry when compared."""

    async def scenario(t):
        class Key:
            armed = True

            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    setattr(Sub, name, replacement(t, name))
                return False

        Sub = type(t.H)("Sub", (t.H,), {Key(): None})
        h = t.handler(Sub)
        await t.rounds(h)

    await run_both(twins, scenario)


# --------------------------------------------------------------------------- 10: many modifications

async def test_many_modifications_of_the_handler_class(twins):
    async def scenario(t):
        class Sub(t.H):
            pass

        h = t.handler(Sub)
        swapped = replacement(t, "_pipeline_cache")
        for i in range(2000):
            Sub.counter = i  # each one takes the class a new version, until there are none left
            if i % 2:
                Sub._pipeline_cache = swapped
            elif "_pipeline_cache" in vars(Sub):
                del Sub._pipeline_cache
            result = await t.step("aget_pipeline c1 m1", lambda: h.aget_pipeline("c1", "m1"))
            expected = ("swapped" if i % 2 else "seeded", "m1", 0)
            assert result == ("ok", ("pipeline",) + expected), (i, result)
            t.trace.clear()
        await t.rounds(h)
        Sub._chatbot_configs = replacement(t, "_chatbot_configs")
        await t.rounds(h)

    await run_both(twins, scenario)
