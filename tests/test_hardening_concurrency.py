"""Interleaving and cancellation of the handler's coroutines, and credentials in log lines.

Plugins here suspend a seeded random number of times in every build and clean-up, so
tasks interleave and are cancelled at many different points. Each run is repeated on
the plain Python rendition of the package in bench/pyref (loaded under another package
name, with registries of its own): with the same seed the two must give the same
results, log lines and registries, since the handler suspends only inside the awaited
builds and clean-ups.
"""

import asyncio
import importlib
import logging
import random
import uuid

import pytest
from twins import (
    REGISTRIES,
    TRACEBACK_PREFIX,
    Chatbot,
    check_invariant,
    traceback_line,
)

from kest_pipeline.pipeline.pipeline import Pipeline

SEEDS = range(24)




class Recorder:
    """Stands in for a module logger; tracebacks are kept by their exception line."""

    def __init__(self):
        self.lines = []

    def info(self, text):
        self.lines.append(("info", text))

    def warning(self, text):
        if text.startswith(TRACEBACK_PREFIX):
            text = "%s: %s" % traceback_line(text)
        self.lines.append(("warning", text))


def section(ptype, models, **config):
    return {
        "type": ptype,
        "config": {
            "pipeline_preset_id": "p1",
            "supported_models": {f"k{i}": {"model_id": m} for i, m in enumerate(models)},
            **config,
        },
        "prompt_builder_catalogs": None,
        "lmrp_catalogs": None,
    }


def plugin_for(r, plugin_name, rng, *, failing=(), least=0, most=4):
    """A plugin whose builds and clean-ups suspend a random number of times."""

    class Plugin(r.plugin_module.PipelineBuilderPlugin):
        name = plugin_name

        def __init__(self):
            self.builds = 0
            self.finished = 0
            self.cleanups = 0

        async def build(self, pipeline_config):
            self.builds += 1
            number = self.builds
            for _ in range(rng.randint(least, most)):
                await asyncio.sleep(0)
            self.finished += 1
            if pipeline_config["model_name"] in failing:
                raise RuntimeError("the model server refused the connection")
            return Pipeline(label=(plugin_name, number), model=pipeline_config["model_name"])

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return {}

        async def cleanup(self):
            for _ in range(rng.randint(least, most)):
                await asyncio.sleep(0)
            self.cleanups += 1

    return Plugin()


def label(value):
    if isinstance(value, BaseException):
        return ("raised", type(value).__name__)
    if isinstance(value, Pipeline):
        return ("pipeline", value.label)
    if hasattr(value, "build_initial_state"):
        return ("plugin", value.name, value.builds, value.finished, value.cleanups)
    if isinstance(value, set):
        return sorted(value)
    if isinstance(value, dict):
        return [(k, label(v)) for k, v in value.items()]
    return repr(value)




def run(r, scenario, seed):
    """Runs `scenario(r, rng)` on a fresh loop; gives its result, the log lines and registries."""
    r.clear()
    recorder = Recorder()
    saved = r.handler_module.logger
    r.handler_module.logger = recorder
    try:
        result = asyncio.run(scenario(r, random.Random(seed)))
        check_invariant(r)
        for _, text in recorder.lines:
            assert "Cancel" not in text, f"a cancellation was logged: {text!r}"
        registries = {name: label(vars(r.handler_cls)[name]) for name in REGISTRIES}
        return result, recorder.lines, registries
    finally:
        r.handler_module.logger = saved
        r.clear()


def same_on_both(renditions, scenario, seed):
    native, reference = renditions
    expected = run(reference, scenario, seed)
    got = run(native, scenario, seed)
    assert got[0] == expected[0], "results differ"
    assert got[1] == expected[1], "log lines differ"
    assert got[2] == expected[2], "registries differ"
    return got


async def settle(tasks):
    """Awaits every task; gives what each returned or raised (CancelledError included)."""
    outcomes = []
    for task in tasks:
        try:
            outcomes.append(label(await task))
        except BaseException as exc:  # noqa: BLE001 - CancelledError is an outcome here
            outcomes.append(label(exc))
    return outcomes


# --------------------------------------------------------------------------- many misses on one key


async def _misses_on_one_key(r, rng, *, with_builder):
    config = r.config({"c1": section("A", ["m1", "m2"])})
    # Every build suspends, so that all requests miss before the first build is stored.
    plugin = plugin_for(r, "A", rng, least=1)
    if with_builder:
        handler = r.handler_cls(config, r.storage)
        await r.handler_cls.ainitialize_plugin(handler, plugin)
        # The key is missing while the chatbot keeps its builder.
        del r.handler_cls._pipeline_cache[("c1", "m1")]
        r.handler_cls._chatbot_pipeline_keys["c1"].discard(("c1", "m1"))
    else:
        # Registered before the chatbot is known: no builder, nothing built.
        await r.handler_cls.ainitialize_plugin(r.handler_cls(r.config({}), r.storage), plugin)
        handler = r.handler_cls(config, r.storage)
    tasks = [asyncio.create_task(handler.aget_pipeline("c1", "m1")) for _ in range(40)]
    outcomes = await settle(tasks)
    assert all(kind == "pipeline" for kind, _ in outcomes), outcomes
    return outcomes, label(plugin)


@pytest.mark.parametrize("with_builder", [True, False], ids=["builder", "no-builder"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_many_misses_on_one_key_each_rebuild(renditions, seed, with_builder):
    async def scenario(r, rng):
        return await _misses_on_one_key(r, rng, with_builder=with_builder)

    (outcomes, plugin), lines, registries = same_on_both(renditions, scenario, seed)
    misses = [t for _, t in lines if t.startswith("Pipeline not found for chatbot `c1` model `m1`")]
    assert len(misses) == 40
    assert not [t for level, t in lines if level == "warning" and t.startswith(("Error", "Failed"))]
    # Every request rebuilt; the pipeline stored last stays cached, and the request whose
    # build stored it returned it.
    cached = dict(registries["_pipeline_cache"])[("c1", "m1")]
    assert cached in outcomes


# --------------------------------------------------------------------------- cancellation at random points


def _fixture(r, rng):
    """A handler over three chatbots of type A and one of B; the plugins not yet registered."""
    sections = {
        "c1": section("A", ["m1", "m2", "m3"]),
        "c2": section("A", ["m1", "m4"]),
        "c3": section("B", ["m5"]),
        "c4": section("A", ["m6"]),
    }
    handler = r.handler_cls(r.config(sections), r.storage)
    return handler, sections, {name: plugin_for(r, name, rng) for name in ("A", "B")}


OPERATIONS = {
    "initialise": lambda r, h, s, p: r.handler_cls.ainitialize_plugin(h, p["A"]),
    "create": lambda r, h, s, p: h.create_chatbot(r.config({"c9": section("A", ["m1", "m7"])}), "c9"),
    "update": lambda r, h, s, p: h.update_chatbots(
        r.config({"c1": section("A", ["m2", "m8"]), "c2": section("A", ["m1"])}), ["c1", "c2"]
    ),
    "rebuild": lambda r, h, s, p: h.aget_pipeline("c4", "m6"),
    "rebuild builder": lambda r, h, s, p: h.aget_pipeline_builder("c4"),
    "clean-up": lambda r, h, s, p: r.handler_cls.acleanup_plugins(h),
}


def _cancellation_scenario(operation):
    async def scenario(r, rng):
        handler, sections, plugins = _fixture(r, rng)
        if operation != "initialise":
            await r.handler_cls.ainitialize_plugin(handler, plugins["A"])
            await r.handler_cls.ainitialize_plugin(handler, plugins["B"])
            # c4 keeps a record but loses its pipeline and builder, so that asking for it
            # rebuilds: a second handler's construction stores the record alone.
            await handler.delete_chatbot("c4")
            r.handler_cls(r.config({"c4": sections["c4"]}), r.storage)
        task = asyncio.create_task(OPERATIONS[operation](r, handler, sections, plugins))
        for _ in range(rng.randint(0, 12)):
            await asyncio.sleep(0)
        cancelled = task.cancel()
        outcome = (await settle([task]))[0]
        if cancelled:
            assert outcome == ("raised", "CancelledError")
        # The handler keeps serving after the cancellation.
        after = await settle([handler.aget_pipeline("c2", "m1")])
        return cancelled, outcome, after, label(plugins)

    return scenario


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_cancellation_reaches_the_awaiter_and_is_not_logged(renditions, operation):
    scenario = _cancellation_scenario(operation)
    cancelled_somewhere = False
    for seed in SEEDS:
        (cancelled, outcome, _, _), lines, _ = same_on_both(renditions, scenario, seed)
        cancelled_somewhere |= cancelled
        if cancelled:
            assert outcome == ("raised", "CancelledError")
        assert not [t for level, t in lines if level == "warning" and t.startswith(("Error", "Failed"))]
    assert cancelled_somewhere, "no seed cancelled the operation before it finished"


async def _crowd(r, rng):
    """Many operations at once on a few chatbots, a random share of them cancelled."""
    handler, sections, plugins = _fixture(r, rng)
    plugins["A"] = plugin_for(r, "A", rng, failing={"m3"})
    await r.handler_cls.ainitialize_plugin(handler, plugins["A"])
    await r.handler_cls.ainitialize_plugin(handler, plugins["B"])
    makers = [
        lambda: handler.aget_pipeline(rng.choice(["c1", "c2", "c9"]), rng.choice(["m1", "m2", "m3", "m7"])),
        lambda: handler.aget_pipeline_builder(rng.choice(["c1", "c2", "c4"])),
        lambda: handler.create_chatbot(r.config({"c9": section("A", ["m1", "m7"])}), "c9"),
        lambda: handler.update_chatbots(
            r.config({"c1": section("A", rng.sample(["m1", "m2", "m3", "m8"], 2)), "c9": section("A", ["m7"])}),
            rng.sample(["c1", "c9", "c2"], 2),
        ),
        lambda: handler.delete_chatbot(rng.choice(["c1", "c2", "c9"])),
        lambda: r.handler_cls.acleanup_plugins(handler),
    ]
    tasks = []
    cancelled = set()
    for _ in range(60):
        tasks.append(asyncio.create_task(rng.choice(makers)()))
        if rng.random() < 0.5:
            await asyncio.sleep(0)
        if rng.random() < 0.3:
            index = rng.randrange(len(tasks))
            if tasks[index].cancel():
                cancelled.add(index)
        check_invariant(r)
    outcomes = await settle(tasks)
    for index in cancelled:
        assert outcomes[index] == ("raised", "CancelledError"), (index, outcomes[index])
    return outcomes, sorted(cancelled), label(plugins)


@pytest.mark.parametrize("seed", SEEDS)
def test_interleaved_operations_with_cancellations_keep_the_registries_consistent(renditions, seed):
    (_, cancelled, _), lines, _ = same_on_both(renditions, _crowd, seed)
    assert cancelled, "nothing was cancelled"
    assert not [t for _, t in lines if "Cancel" in t]


# --------------------------------------------------------------------------- credentials in log lines

# Made at run time, so that no source line a traceback quotes can hold it.
SENTINEL = "sk-" + uuid.uuid4().hex


class _Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())
        if record.exc_info:
            self.texts.append(logging.Formatter().formatException(record.exc_info))
        self.texts.append(repr(record.args))


@pytest.fixture
def every_log_record():
    """Captures the records of every logger, the handler module's own one included."""
    capture = _Capture()
    module_logger = importlib.import_module("kest_plugin.pipeline.pipeline_handler").logger
    loggers = [logging.getLogger()] + [
        logger for logger in logging.Logger.manager.loggerDict.values() if isinstance(logger, logging.Logger)
    ]
    if module_logger not in loggers:
        loggers.append(module_logger)
    saved = [(logger, logger.level) for logger in loggers]
    for logger in loggers:
        logger.addHandler(capture)
    logging.getLogger().setLevel(logging.DEBUG)
    module_logger.setLevel(logging.DEBUG)
    yield capture
    for logger, level in saved:
        logger.removeHandler(capture)
        logger.setLevel(level)


async def test_a_credential_never_reaches_a_log_line(renditions, every_log_record, capfd):
    native, _ = renditions
    native.clear()
    rng = random.Random(7)

    def secret_section(models):
        sec = section("A", [], api_key_hint="see vault")
        sec["config"]["supported_models"] = {
            m: {"model_id": m, "model_env_kwargs": {"credentials": SENTINEL}, "model_kwargs": {"t": 0}}
            for m in models
        }
        return sec

    handler = native.handler_cls(native.config({"c1": secret_section(["m1", "m2"])}), native.storage)
    plugin = plugin_for(native, "A", rng, failing={"m1", "m2", "m3"})
    errors = []
    await native.handler_cls.ainitialize_plugin(handler, plugin)
    await handler.create_chatbot(native.config({"c2": secret_section(["m1", "m3"])}), "c2")
    await handler.update_chatbots(native.config({"c1": secret_section(["m2", "m3"])}), ["c1"])
    for chatbot_id, model_id in (("c1", "m2"), ("c2", "m3")):
        with pytest.raises(ValueError) as raised:
            await handler.aget_pipeline(chatbot_id, model_id)
        errors.append(str(raised.value))
    with pytest.raises(ValueError) as raised:
        await handler.aget_pipeline_builder("c3")
    errors.append(str(raised.value))

    assert plugin.builds >= 6, "the failing builds did not run"
    texts = every_log_record.texts
    assert any("Failed when ainit pliugin" in t for t in texts), "the failure warnings were not captured"
    leaked = [t for t in texts + errors if SENTINEL in t]
    assert not leaked, f"the credential was written: {leaked[:2]}"
    out, err = capfd.readouterr()
    assert SENTINEL not in out and SENTINEL not in err
    native.clear()
