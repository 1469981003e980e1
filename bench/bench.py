#!/usr/bin/env python3
"""Times the native kest_plugin against the pure-Python rendition in bench/pyref.

Both packages are loaded in the same process (the rendition under the name
`kest_plugin_py`), fed the same data, and timed in alternating batches: each
repeat runs one batch of N calls on each side, the order swapping from one
repeat to the next, so that drift of the machine hits both sides alike.

    python bench/bench.py                 # every case
    python bench/bench.py --quick         # fewer, shorter repeats
    python bench/bench.py --cases hit     # only the cases whose name contains "hit"
    python bench/bench.py --callgrind     # instruction counts of the two hottest cases
"""

from __future__ import annotations

import argparse
import gc
import glob
import importlib
import importlib.util
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
RENDITION_DIR = HERE / "pyref" / "kest_plugin"
RENDITION = "kest_plugin_py"
REGISTRIES = (
    "_activated_configs",
    "_chatbot_configs",
    "_builders",
    "_plugins",
    "_pipeline_cache",
    "_chatbot_pipeline_keys",
)


class Skip(Exception):
    """A case that cannot be measured yet; the text says why."""


# --------------------------------------------------------------------------- the two packages


def load_rendition(alias: str = RENDITION) -> None:
    if alias in sys.modules:
        return
    spec = importlib.util.spec_from_file_location(
        alias, RENDITION_DIR / "__init__.py", submodule_search_locations=[str(RENDITION_DIR)]
    )
    module = importlib.util.module_from_spec(spec)
    sys.modules[alias] = module
    spec.loader.exec_module(module)


class Side:
    """One package: its modules, loaded on first use so that a missing piece skips only its cases."""

    def __init__(self, label: str, package: str):
        self.label = label
        self.package = package

    def module(self, name: str) -> types.ModuleType:
        return importlib.import_module(f"{self.package}.{name}")

    def attr(self, module: str, name: str) -> Any:
        try:
            return getattr(self.module(module), name)
        except (ImportError, AttributeError) as e:
            raise Skip(f"{self.label}: {self.package}.{module}.{name} is missing ({e})") from None

    @property
    def handler(self) -> type:
        return self.attr("pipeline.pipeline_handler", "PipelineHandler")

    def clear(self) -> None:
        for name in REGISTRIES:
            getattr(self.handler, name).clear()

    def chatbot_config(self, config: dict) -> Any:
        record = self.attr("pipeline.pipeline_handler", "ChatbotConfig")
        return record(
            pipeline_type=PIPELINE_TYPES[0],
            pipeline_config=config,
            prompt_builder_catalogs=catalogs()[0],
            lmrp_catalogs=catalogs()[1],
        )

    def app_config(self, chatbots: dict) -> Any:
        return self.attr("config.app_config", "AppConfig")(chatbots=chatbots, user_chatbots={})

    def new_handler(self) -> Any:
        """A handler constructed over an empty configuration; the cases fill the registries themselves."""
        return self.handler(self.app_config({}), object())


NATIVE = Side("native", "kest_plugin")
PYTHON = Side("python", RENDITION)


def silence_logs() -> None:
    # Hits log nothing; misses and construction do, and must not reach a handler while timed.
    for name in (
        f"{NATIVE.package}.pipeline.pipeline_handler",
        f"{RENDITION}.pipeline.pipeline_handler",
        "kest",
    ):
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)


# --------------------------------------------------------------------------- shared data

PIPELINE_TYPES = ("rag", "chat", "search")


class Chatbot:
    """The backend's chatbot object: only its `pipeline` section is read."""

    __slots__ = ("pipeline",)

    def __init__(self, pipeline):
        self.pipeline = pipeline


_catalogs = None


def catalogs():
    global _catalogs
    if _catalogs is None:
        from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog

        _catalogs = (
            {"default": PromptBuilderCatalog("prompts")},
            {"default": LMRequestProcessorCatalog("lmrp")},
        )
    return _catalogs


def model_entries(count: int, prefix: str = "m") -> dict[str, dict]:
    entries = {}
    for i in range(count):
        entry = {"model_id": f"{prefix}{i}", "name": f"Model {i}", "model_kwargs": {"temperature": 0.1}}
        # Half of them carry a credential, so both branches of the api_key step run.
        entry["model_env_kwargs"] = {"credentials": f"sk-{i}"} if i % 2 else {}
        entries[f"{prefix}{i}"] = entry
    return entries


def pipeline_config(models: int = 2) -> dict:
    return {
        "pipeline_preset_id": "preset",
        "supported_models": model_entries(models),
        "use_docproc": False,
        "max_file_size": 1 << 20,
    }


def chatbots(count: int) -> dict[str, Chatbot]:
    pbc, lmrp = catalogs()
    return {
        f"bot{i}": Chatbot(
            {
                "type": PIPELINE_TYPES[i % len(PIPELINE_TYPES)],
                "config": pipeline_config(),
                "prompt_builder_catalogs": pbc,
                "lmrp_catalogs": lmrp,
            }
        )
        for i in range(count)
    }


def pipeline(tag: str) -> Any:
    from kest_pipeline.pipeline.pipeline import Pipeline

    return Pipeline(tag=tag)


class InstantPlugin:
    """A builder plugin whose `build` finishes at once; one class serves both sides."""

    name = PIPELINE_TYPES[0]

    def __init__(self):
        self.pipeline = pipeline("instant")
        self.prompt_builder_catalogs = None
        self.lmrp_catalogs = None

    async def build(self, pipeline_config):
        return self.pipeline

    async def cleanup(self):
        return None


# --------------------------------------------------------------------------- runners


def drive(coro) -> Any:
    """Run a coroutine that never suspends to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the measured coroutine suspended")


def compile_loop(stmt: str, names: tuple[str, ...], is_async: bool) -> Callable:
    """`_run(n, *values)` doing `stmt` n times, with the values as fast locals, as timeit does."""
    params = ", ".join(("_n",) + names)
    head = "async def" if is_async else "def"
    source = f"{head} _run({params}):\n    for _ in range(_n):\n        {stmt}\n"
    scope: dict = {}
    exec(compile(source, f"<bench {stmt}>", "exec"), scope)
    return scope["_run"]


@dataclass
class Loop:
    """A batch runner over `stmt`: `run(n)` returns nanoseconds for n executions."""

    stmt: str
    values: dict
    is_async: bool = False
    fn: Callable = field(init=False)

    def __post_init__(self):
        self.fn = compile_loop(self.stmt, tuple(self.values), self.is_async)
        self.args = tuple(self.values.values())

    def run(self, n: int) -> int:
        fn, args = self.fn, self.args
        if self.is_async:
            coro = fn(n, *args)
            t0 = time.perf_counter_ns()
            drive(coro)
        else:
            t0 = time.perf_counter_ns()
            fn(n, *args)
        return time.perf_counter_ns() - t0


@dataclass
class Result:
    name: str
    target: float | None
    per_call: int  # calls counted in one batch unit (e.g. models per _build_plugin call)
    native_ns: list[float] = field(default_factory=list)
    python_ns: list[float] = field(default_factory=list)
    note: str = ""
    skipped: str = ""

    @property
    def ratios(self) -> list[float]:
        return [p / n for p, n in zip(self.python_ns, self.native_ns)]

    def summary(self) -> dict:
        if self.skipped:
            return {"name": self.name, "skipped": self.skipped}
        ratios = self.ratios
        ratio = statistics.median(ratios)
        return {
            "name": self.name,
            "native_ns": statistics.median(self.native_ns),
            "python_ns": statistics.median(self.python_ns),
            "ratio": ratio,
            "ratio_min": min(ratios),
            "ratio_max": max(ratios),
            "repeats": len(ratios),
            "target": self.target,
            "met": None if self.target is None else ratio >= self.target,
            "note": self.note,
        }


def calibrate(runs: list[Callable[[int], int]], budget_ns: float) -> int:
    """The batch size that makes the slowest side take about `budget_ns`."""
    n = 1
    while True:
        spent = max(run(n) for run in runs)
        if spent >= budget_ns / 10 or n >= 1 << 24:
            break
        n *= 4
    return max(1, int(n * budget_ns / max(spent, 1)))


def interleave(result: Result, native: Callable[[int], int], python: Callable[[int], int],
               repeats: int, budget_ns: float, n: int | None = None) -> int:
    """Alternating batches; per-call nanoseconds go into the result. Returns the batch size."""
    native(1), python(1)  # warm both (specialisation, caches)
    if n is None:
        n = calibrate([native, python], budget_ns)
    was_enabled = gc.isenabled()
    try:
        for r in range(repeats):
            gc.collect()
            gc.disable()
            order = ((native, result.native_ns), (python, result.python_ns))
            if r % 2:
                order = order[::-1]
            for run, sink in order:
                sink.append(run(n) / (n * result.per_call))
            gc.enable()
    finally:
        if was_enabled:
            gc.enable()
    return n


# --------------------------------------------------------------------------- cases


def expect(condition: bool, why: str) -> None:
    if not condition:
        raise Skip(f"native: {why} (operation not in place yet?)")


def hit_handler(side: Side, cached: int) -> tuple[Any, str, str]:
    """A handler with `cached` pipelines in the cache, a builder and a record for the measured chatbot."""
    side.clear()
    handler = side.new_handler()
    h = side.handler
    for i in range(cached - 1):
        h._pipeline_cache[(f"bot{i}", f"m{i % 3}")] = pipeline("filler")
    h._pipeline_cache[("hot", "m1")] = pipeline("hot")
    h._builders["hot"] = InstantPlugin()
    h._chatbot_configs["hot"] = side.chatbot_config(pipeline_config())
    return handler, "hot", "m1"


def case_aget_hit(cached: int):
    def setup(side: Side):
        handler, chatbot, model = hit_handler(side, cached)
        if side is NATIVE:
            got = drive(handler.aget_pipeline(chatbot, model))
            expect(got is side.handler._pipeline_cache[(chatbot, model)], f"aget_pipeline hit returned {got!r}")
        return Loop("await h.aget_pipeline(c, m)", {"h": handler, "c": chatbot, "m": model}, is_async=True)

    return setup


def setup_builder_hit(side: Side):
    handler, chatbot, _ = hit_handler(side, 10)
    if side is NATIVE:
        got = handler.get_pipeline_builder(chatbot)
        expect(got is side.handler._builders[chatbot], f"get_pipeline_builder hit returned {got!r}")
    return Loop("h.get_pipeline_builder(c)", {"h": handler, "c": chatbot})


def setup_pipeline_config(side: Side):
    handler, chatbot, _ = hit_handler(side, 10)
    if side is NATIVE:
        got = handler.get_pipeline_config(chatbot)
        want = side.handler._chatbot_configs[chatbot].pipeline_config
        expect(got == want, f"get_pipeline_config returned {got!r}")
    return Loop("h.get_pipeline_config(c)", {"h": handler, "c": chatbot})


def marked_tool(side: Side) -> type:
    from langchain_core.tools import BaseTool

    tool_plugin = side.attr("tools.decorators", "tool_plugin")

    class EchoTool(BaseTool):
        name: str = "echo"
        description: str = "Repeats its input."

        def _run(self, text: str) -> str:
            return text

    EchoTool.__module__ = f"bench_tools_{side.label}"
    return tool_plugin("2.1.0")(EchoTool)


def setup_is_tool_plugin(side: Side):
    is_tool_plugin = side.attr("tools.decorators", "is_tool_plugin")
    tool = marked_tool(side)
    if side is NATIVE:
        expect(is_tool_plugin(tool) is True, "is_tool_plugin on a marked class is not True")
    return Loop("f(t)", {"f": is_tool_plugin, "t": tool})


STORAGE_SUBCLASS = '''
class BenchStorage(Base):
    def get_conversation(self, user_id, conversation_id, **kwargs):
        return super().get_conversation(user_id, conversation_id)

    def rename_conversation(self, user_id, conversation_id, new_title, **kwargs):
        return super().rename_conversation(user_id, conversation_id, new_title, **kwargs)

    def get_conversations(self, user_id, query="", chatbot_ids=None, cursor=None, limit=None, **kwargs):
        return super().get_conversations(user_id, query=query, limit=limit)
{stubs}
'''
# The three forwarding shapes a back end writes: plain positional, with **kwargs passed on (the
# interpreter then binds the base operation as a method object first), and by keyword.
STORAGE_OWN = ("get_conversation", "rename_conversation", "get_conversations")


def storage(side: Side) -> Any:
    base = side.attr("storage.base_chat_history_storage", "BaseChatHistoryStorage")
    abstract = sorted(getattr(base, "__abstractmethods__", ()))
    if side is NATIVE:
        expect(len(abstract) == 18, f"BaseChatHistoryStorage has {len(abstract)} abstract operations")
    stubs = "".join(
        f"\n    def {name}(self, *args, **kwargs):\n        return None\n"
        for name in abstract
        if name not in STORAGE_OWN
    )
    scope = {"Base": base}
    exec(STORAGE_SUBCLASS.format(stubs=stubs), scope)
    return scope["BenchStorage"]()


def setup_storage_positional(side: Side):
    s = storage(side)
    if side is NATIVE:
        expect(s.get_conversation("u", "c") is None, "get_conversation through super() is not None")
    return Loop('s.get_conversation("user-1", "conv-1")', {"s": s})


def setup_storage_forward(side: Side):
    s = storage(side)
    return Loop('s.rename_conversation("user-1", "conv-1", "title", trace="t")', {"s": s})


def setup_storage_keywords(side: Side):
    s = storage(side)
    return Loop('s.get_conversations("user-1", query="q", limit=20)', {"s": s})


def setup_direct_abstract(side: Side):
    """The base operation called straight, no super(): the bare cost of a call and its binding."""
    s = storage(side)
    return Loop('B.get_conversation(s, "user-1", "conv-1")', {"B": type(s).__mro__[1], "s": s})


def setup_default_cleanup(side: Side):
    """The plugin base's default `cleanup`: a coroutine that ends at once with None (no StopIteration value)."""
    base = side.attr("pipeline.pipeline_plugin", "PipelineBuilderPlugin")

    class Plugin(base):
        name = "bench"

        async def build(self, pipeline_config):
            return None

        def build_initial_state(self, request_config, pipeline_config, **kwargs):
            return None

    return Loop("await p.cleanup()", {"p": Plugin()}, is_async=True)


BUILD_MODELS = 100


def build_plugin_setup(side: Side) -> tuple[Any, list, InstantPlugin]:
    side.clear()
    handler = side.new_handler()
    config = pipeline_config(BUILD_MODELS)
    side.handler._chatbot_configs["hot"] = side.chatbot_config(config)
    return handler, list(config["supported_models"].values()), InstantPlugin()


def setup_build_plugin(side: Side):
    handler, models, plugin = build_plugin_setup(side)
    h = side.handler
    if side is NATIVE:
        drive(h._build_plugin(handler, "hot", models, plugin))
        cached = [k for k in h._pipeline_cache if k[0] == "hot"]
        expect(len(cached) == BUILD_MODELS, f"_build_plugin cached {len(cached)} of {BUILD_MODELS} pipelines")
        expect(h._builders.get("hot") is plugin, "_build_plugin did not record the builder")
    return Loop("await H._build_plugin(h, c, ms, p)", {"H": h, "h": handler, "c": "hot", "ms": models, "p": plugin},
                is_async=True)


def plugin_build_only() -> Loop:
    """What 100 awaits of the plugin's own `build` cost, outside the handler."""
    plugin = InstantPlugin()
    config = pipeline_config(2)
    return Loop("for _m in ms: await p.build(cfg)", {"ms": list(range(BUILD_MODELS)), "p": plugin, "cfg": config},
                is_async=True)


class Construction:
    """`PipelineHandler(app_config, storage)` from empty registries, each construction timed on its own."""

    def __init__(self, side: Side, count: int, bots: dict):
        self.side = side
        self.count = count
        self.config = side.app_config(bots)
        self.handler = side.handler
        self.storage = object()

    def check(self):
        self.side.clear()
        self.handler(self.config, self.storage)
        records = len(self.handler._chatbot_configs)
        types_seen = len(self.handler._activated_configs)
        self.side.clear()
        expect(records == self.count, f"construction recorded {records} of {self.count} chatbots")
        expect(types_seen == min(self.count, len(PIPELINE_TYPES)), f"construction mapped {types_seen} types")

    def run(self, n: int) -> int:
        total = 0
        make, config, storage, clear = self.handler, self.config, self.storage, self.side.clear
        for _ in range(n):
            clear()
            t0 = time.perf_counter_ns()
            make(config, storage)
            total += time.perf_counter_ns() - t0
        clear()
        return total


# --------------------------------------------------------------------------- the run


def checked(setup, side: Side):
    """The native set-up, whose first calls double as a check: any failure there skips the case."""
    try:
        return setup(side)
    except Skip:
        raise
    except Exception as e:
        raise Skip(f"{side.label}: {type(e).__name__}: {e} (operation not in place yet?)") from None


@dataclass
class Options:
    repeats: int
    budget_ms: float
    big_repeats: int
    cases: list[str]


def measure(opts: Options) -> list[Result]:
    results: list[Result] = []
    budget = opts.budget_ms * 1e6

    def wanted(name: str) -> bool:
        return not opts.cases or any(c in name for c in opts.cases)

    def pair(name: str, target: float | None, setup, per_call: int = 1, note: str = "",
             repeats: int | None = None) -> Result | None:
        if not wanted(name):
            return None
        result = Result(name, target, per_call, note=note)
        try:
            native = checked(setup, NATIVE)
            python = setup(PYTHON)
            interleave(result, native.run, python.run, repeats or opts.repeats, budget)
        except Skip as e:
            result.skipped = str(e)
        finally:
            for side in (NATIVE, PYTHON):
                try:
                    side.clear()
                except Skip:
                    pass
        results.append(result)
        report(result)
        return result

    t = target_of
    pair("aget_pipeline hit (10 cached)", t("aget_pipeline hit"), case_aget_hit(10))
    pair("aget_pipeline hit (100,000 cached)", t("aget_pipeline hit"), case_aget_hit(100_000))
    pair("get_pipeline_builder hit", t("get_pipeline_builder hit"), setup_builder_hit)
    pair("get_pipeline_config", t("get_pipeline_config"), setup_pipeline_config)
    pair("is_tool_plugin (marked BaseTool)", t("is_tool_plugin (marked BaseTool)"), setup_is_tool_plugin)
    pair("storage base op called directly", None, setup_direct_abstract)
    pair("storage super() positional", t("storage super() positional"), setup_storage_positional)
    pair("storage super() **kwargs", t("storage super() **kwargs"), setup_storage_forward)
    pair("storage super() keywords", t("storage super() keywords"), setup_storage_keywords)
    pair("await plugin.cleanup() (default)", t("await plugin.cleanup()"), setup_default_cleanup)
    built = pair("_build_plugin per model", t("_build_plugin (100 models)"), setup_build_plugin,
                 per_call=BUILD_MODELS)
    if built is not None and not built.skipped:
        # The plugin's own build is the same object on both sides; without it the handler's share shows.
        own = plugin_build_only()
        own.run(10)
        b = statistics.median(own.run(200) / (200 * BUILD_MODELS) for _ in range(opts.repeats))
        s = built.summary()
        net = (s["python_ns"] - b) / max(s["native_ns"] - b, 1e-9)
        built.note = f"plugin.build await itself {b:.0f} ns/model; net of it: ratio {net:.2f}"
        print(f"    {built.note}")

    if any(wanted(f"construction {n}") for n in ("10 ", "1,000 ", "100,000 ")) or wanted("construction"):
        for count, label in ((10, "10"), (1000, "1,000"), (100_000, "100,000")):
            name = f"construction {label} chatbots"
            if not wanted(name):
                continue
            result = Result(name, 1.0, count)
            try:
                bots = chatbots(count)
                native = Construction(NATIVE, count, bots)
                checked(lambda _: native.check(), NATIVE)
                python = Construction(PYTHON, count, bots)
                if count >= 100_000:
                    interleave(result, native.run, python.run, opts.big_repeats, budget, n=1)
                else:
                    interleave(result, native.run, python.run, max(5, opts.repeats // 2), budget)
            except Skip as e:
                result.skipped = str(e)
            finally:
                for side in (NATIVE, PYTHON):
                    try:
                        side.clear()
                    except Skip:
                        pass
            results.append(result)
            report(result)
    return results


# --------------------------------------------------------------------------- printing


def fmt_ns(ns: float) -> str:
    if ns >= 1e6:
        return f"{ns / 1e6:8.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:8.2f} us"
    return f"{ns:8.1f} ns"


HEADER = f"{'case':38} {'native':>11} {'python':>11} {'py/nat':>7} {'spread':>13} {'target':>7}  met"


def report(result: Result) -> None:
    s = result.summary()
    if result.skipped:
        print(f"{result.name:38} SKIP: {result.skipped}", flush=True)
        return
    unit = "/model" if "per model" in result.name else ("/chatbot" if "construction" in result.name else "")
    target = f">={s['target']:.1f}" if s["target"] else "-"
    met = "-" if s["met"] is None else ("yes" if s["met"] else "NO")
    print(
        f"{result.name:38} {fmt_ns(s['native_ns'])} {fmt_ns(s['python_ns'])} {s['ratio']:7.2f} "
        f"{s['ratio_min']:5.2f}-{s['ratio_max']:<5.2f}  {target:>7}  {met}{'  ' + unit if unit else ''}",
        flush=True,
    )


def report_scale(results: list[Result]) -> None:
    by_name = {r.name: r.summary() for r in results if not r.skipped}
    lines = []
    small, big = by_name.get("aget_pipeline hit (10 cached)"), by_name.get("aget_pipeline hit (100,000 cached)")
    if small and big:
        for side in ("native", "python"):
            k = f"{side}_ns"
            lines.append(f"  hit, 100,000 vs 10 cached, {side}: {big[k] / small[k]:.2f}x the time")
    sizes = [by_name.get(f"construction {label} chatbots") for label in ("10", "1,000", "100,000")]
    if all(sizes):
        for side in ("native", "python"):
            k = f"{side}_ns"
            per = " / ".join(f"{fmt_ns(s[k]).strip()}" for s in sizes)
            growth = sizes[2][k] / sizes[1][k]
            lines.append(f"  construction per chatbot at 10 / 1,000 / 100,000, {side}: {per} "
                         f"(100,000 vs 1,000: {growth:.2f}x per chatbot; linear: {'yes' if growth < 1.5 else 'NO'})")
    if lines:
        print("scale:")
        print("\n".join(lines))


# --------------------------------------------------------------------------- callgrind

CALLGRIND_CASES = {
    "aget_pipeline hit": case_aget_hit(10),
    "get_pipeline_builder hit": setup_builder_hit,
}
# With --callgrind-all; counts are per call (per 100 models for _build_plugin).
CALLGRIND_MORE = {
    "aget_pipeline hit, 100k cached": case_aget_hit(100_000),
    "get_pipeline_config": setup_pipeline_config,
    "is_tool_plugin (marked BaseTool)": setup_is_tool_plugin,
    "storage super() positional": setup_storage_positional,
    "storage super() keywords": setup_storage_keywords,
    "storage super() **kwargs": setup_storage_forward,
    "await plugin.cleanup()": setup_default_cleanup,
    "_build_plugin (100 models)": setup_build_plugin,
}
# The floor of a case: the same statement served by bench/floor/kest_floor.c over the native
# handler's registries (the least native code doing the same work: one lookup per hit).
FLOOR_CASES = {
    "aget_pipeline hit": "await F.aget(h, c, m)",
    "get_pipeline_builder hit": "F.builder(h, c)",
}
FLOOR_SOURCE = HERE / "floor" / "kest_floor.c"
# Targets of the ratio python / native on 3.12 and on 3.13 (later versions: the 3.13 one);
# a case not named here has none.
TARGETS = {
    "aget_pipeline hit": (1.6, 1.35),
    "aget_pipeline hit, 100k cached": (1.6, 1.35),
    "get_pipeline_builder hit": (1.85, 1.25),
    **{name: (1.0, 1.0) for name in (
        "get_pipeline_config", "is_tool_plugin (marked BaseTool)", "storage super() positional",
        "storage super() keywords", "storage super() **kwargs", "await plugin.cleanup()",
        "_build_plugin (100 models)")},
}


def target_of(name: str, version: str | None = None) -> float | None:
    version = version or "%d.%d" % sys.version_info[:2]
    pair = TARGETS.get(name)
    return None if pair is None else pair[0 if version == "3.12" else 1]


def floor_module() -> types.ModuleType:
    """bench/floor/kest_floor.c built for this interpreter (full C API) under build/bench-floor."""
    import importlib.machinery
    import sysconfig

    out = HERE.parent / "build" / "bench-floor" / sys.implementation.cache_tag
    target = out / ("kest_floor" + importlib.machinery.EXTENSION_SUFFIXES[0])
    if not target.exists() or target.stat().st_mtime < FLOOR_SOURCE.stat().st_mtime:
        cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
        if not cc:
            raise Skip("floor: no C compiler")
        out.mkdir(parents=True, exist_ok=True)
        cmd = [cc, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(FLOOR_SOURCE),
               "-o", str(target)]
        built = subprocess.run(cmd, capture_output=True, text=True)
        if built.returncode != 0:
            raise Skip(f"floor: build failed: {built.stderr.strip()[:200]}")
    spec = importlib.util.spec_from_file_location("kest_floor", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def floor_loop(name: str, native_loop: Loop) -> Loop:
    values = dict(native_loop.values, F=floor_module())
    return Loop(FLOOR_CASES[name], values, is_async=native_loop.is_async)


def callgrind_child(n: int, every: bool = False, only: list[str] | None = None) -> None:
    """Runs under callgrind: every measured batch is one `send` of a coroutine, so each shows as one dump.

    All set-up (whose checks may send coroutines too) comes first; the batches are the last dumps.
    """
    load_rendition()
    silence_logs()
    loops = []
    cases = dict(CALLGRIND_CASES, **(CALLGRIND_MORE if every else {}))
    for name, setup in cases.items():
        if only and not any(word in name for word in only):
            continue
        for side in (NATIVE, PYTHON):
            try:
                loop = setup(side)
            except Skip as e:
                print(json.dumps({"skip": name, "why": str(e)}), flush=True)
                continue
            # The handlers' state lives in class-level registries: keep each case's own copy aside.
            state = {r: dict(getattr(side.handler, r)) for r in REGISTRIES}
            loops.append((name, side.label, side, loop, state))
            if side is NATIVE and name in FLOOR_CASES:
                try:
                    loops.append((name, "floor", side, floor_loop(name, loop), state))
                except Skip as e:
                    print(json.dumps({"skip": name + " (floor)", "why": str(e)}), flush=True)
    batches = []
    for name, label, side, loop, state in loops:
        for r, content in state.items():
            getattr(side.handler, r).clear()
            getattr(side.handler, r).update(content)
        inner = compile_loop(loop.stmt, tuple(loop.values), True)
        calls = max(10, n // 100) if "_build_plugin" in name else n
        for count in (calls, calls, 2 * calls):  # warm-up, then N and 2N: the difference is N calls
            drive(inner(count, *loop.args))
            batches.append((name, label, count))
    print(json.dumps({"batches": batches}), flush=True)


def dump_totals(prefix: str) -> list[int]:
    """Event totals of the numbered dumps, in dump order."""
    files = [p for p in glob.glob(prefix + ".*") if p.rsplit(".", 1)[1].isdigit()]
    files.sort(key=lambda p: int(p.rsplit(".", 1)[1]))
    totals = []
    for path in files:
        value = 0
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    value = int(line.split()[1])
                    break
        totals.append(value)
    return totals


def run_callgrind(n: int, self_check: bool = False, every: bool = False, json_out: str | None = None,
                  only: list[str] | None = None) -> None:
    if not shutil.which("valgrind"):
        print("valgrind not found")
        return
    if not self_check:
        floor_module()  # built outside callgrind; a failure shows as a skip in the child
    with tempfile.TemporaryDirectory(prefix="kest-cg-") as tmp:
        prefix = os.path.join(tmp, "cg")
        cmd = [
            "valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=gen_send",
            "--dump-after=gen_send", f"--callgrind-out-file={prefix}", "--quiet",
            sys.executable, str(Path(__file__).resolve()), "--callgrind-child", str(n),
        ] + (["--self-check"] if self_check else []) + (["--callgrind-all"] if every else [])
        cmd += ["--cases", *only] if only else []
        # Fixed string hashing: dict probe sequences (and so the counts) repeat from run to run.
        env = dict(os.environ, PYTHONHASHSEED="0")
        started = time.monotonic()
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            print(proc.stdout, proc.stderr, sep="\n")
            raise SystemExit("callgrind run failed")
        batches = []
        for line in proc.stdout.splitlines():
            message = json.loads(line)
            if "skip" in message:
                print(f"{message['skip']:28} SKIP: {message['why']}")
            else:
                batches = message["batches"]
        totals = dump_totals(prefix)
        if len(totals) < len(batches):
            raise SystemExit(f"expected {len(batches)} dumps, found {len(totals)}")
        totals = totals[len(totals) - len(batches):]
        counts: dict = {}
        for (name, side, count), total in zip(batches, totals):
            counts.setdefault((name, side), []).append((count, total))
        print(f"instructions per call under callgrind (N={n}, {time.monotonic() - started:.0f} s):")
        print(f"{'case':34} {'native':>10} {'python':>10} {'py/nat':>7} {'floor':>8} {'nat/floor':>9}")
        figures = {}
        for name in dict(CALLGRIND_CASES, **(CALLGRIND_MORE if every else {})):
            per = {}
            for side in ("native", "python", "floor"):
                runs = counts.get((name, side))
                if runs:
                    (_, _), (c1, t1), (c2, t2) = runs
                    per[side] = (t2 - t1) / (c2 - c1)
            figures[name] = per
            if "native" in per and "python" in per:
                line = f"{name:34} {per['native']:10.0f} {per['python']:10.0f} {per['python'] / per['native']:7.2f}"
                if "floor" in per:
                    line += f" {per['floor']:8.0f} {per['native'] / per['floor']:9.2f}"
                print(line)
            elif per:
                print(f"{name:34} " + " ".join(f"{k}={v:.0f}" for k, v in per.items()))
        if json_out:
            with open(json_out, "w") as f:
                json.dump({"python": sys.version.split()[0], "calls": n, "instructions": figures}, f, indent=1)


# --------------------------------------------------------------------------- one table, every version

# Callgrind case -> the wall-clock case that times the same statement.
WALL_NAME = {
    "aget_pipeline hit": "aget_pipeline hit (10 cached)",
    "aget_pipeline hit, 100k cached": "aget_pipeline hit (100,000 cached)",
    "await plugin.cleanup()": "await plugin.cleanup() (default)",
    "_build_plugin (100 models)": "_build_plugin per model",
}


def print_table(paths: list[str]) -> None:
    """Instruction counts and wall-clock ratios of every version side by side (markdown)."""
    counts: dict[str, dict] = {}
    walls: dict[str, dict] = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        version = ".".join(data["python"].split(".")[:2])
        if "instructions" in data:
            counts[version] = data["instructions"]
        if "wall" in data:
            walls[version] = {r["name"]: r for r in data["wall"] if "ratio" in r}
    versions = sorted(set(counts) | set(walls), key=lambda v: tuple(map(int, v.split("."))))
    names = list(dict(CALLGRIND_CASES, **CALLGRIND_MORE))
    head = ["case"]
    for v in versions:
        head += [f"{v} native", f"{v} python", f"{v} py/nat", f"{v} wall py/nat"]
    head.append("target")
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (len(head) - 1))

    def row(label: str, cells: list[str]) -> None:
        print("| " + " | ".join([label] + cells) + " |")

    for name in names:
        cells = []
        for v in versions:
            per = counts.get(v, {}).get(name, {})
            wall = walls.get(v, {}).get(WALL_NAME.get(name, name))
            nat, py = per.get("native"), per.get("python")
            goal = target_of(name, v)
            ratio = f"{py / nat:.2f}" if nat and py else "-"
            if nat and py and goal and py / nat < goal:
                ratio = f"**{ratio}**"  # below target
            cells += [f"{nat:,.0f}" if nat else "-", f"{py:,.0f}" if py else "-", ratio,
                      f"{wall['ratio']:.2f}" if wall else "-"]
        goals = [target_of(name, v) for v in versions]
        cells.append(" / ".join(f">= {g}" for g in goals) if any(goals) else "-")
        row(name, cells)
        if any("floor" in counts.get(v, {}).get(name, {}) for v in versions):
            cells = []
            for v in versions:
                per = counts.get(v, {}).get(name, {})
                fl, nat, py = per.get("floor"), per.get("native"), per.get("python")
                cells += [f"{fl:,.0f}" if fl else "-", f"nat/floor {nat / fl:.2f}" if fl and nat else "-",
                          f"{py / fl:.2f}" if fl and py else "-", "-"]
            row(f"{name}: floor (py/floor)", cells + ["-"])


# --------------------------------------------------------------------------- main


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=31, help="alternating repeats per case (default 31)")
    # Short batches alternate often, so a burst of load on a shared machine hits both sides alike.
    parser.add_argument("--budget-ms", type=float, default=5.0, help="time of one batch (default 5 ms)")
    parser.add_argument("--big-repeats", type=int, default=5,
                        help="repeats of the 100,000-chatbot construction (default 5)")
    parser.add_argument("--quick", action="store_true", help="9 repeats of 3 ms batches, 3 big ones")
    parser.add_argument("--cases", nargs="*", default=[], help="only cases whose name contains one of these")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--callgrind", action="store_true", help="instruction counts of the two hottest cases")
    parser.add_argument("--callgrind-all", action="store_true",
                        help="with --callgrind: also the floor, storage, config and _build_plugin cases")
    parser.add_argument("--calls", type=int, default=2000, help="calls per callgrind batch (default 2000)")
    parser.add_argument("--self-check", action="store_true",
                        help="time the rendition against a second copy of itself (ratios near 1.0)")
    parser.add_argument("--table", nargs="+", metavar="JSON",
                        help="one table of the --json files of callgrind and wall-clock runs, per version")
    parser.add_argument("--callgrind-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.self_check:
        NATIVE.package = RENDITION + "_copy"
        load_rendition(NATIVE.package)

    if args.callgrind_child:
        callgrind_child(args.callgrind_child, args.callgrind_all, args.cases)
        return 0
    if args.callgrind:
        run_callgrind(args.calls, args.self_check, args.callgrind_all, args.json, args.cases)
        return 0
    if args.table:
        print_table(args.table)
        return 0

    load_rendition()
    silence_logs()
    print(f"native:    {importlib.import_module(NATIVE.package).__file__}")
    print(f"rendition: {RENDITION_DIR} (as {RENDITION})")
    print(f"Python {sys.version.split()[0]}; medians of per-call times; py/nat = median of per-repeat ratios, "
          f"spread = their min-max")
    if args.quick:
        args.repeats, args.budget_ms, args.big_repeats = 9, 3.0, 3
    opts = Options(args.repeats, args.budget_ms, args.big_repeats, args.cases)
    print(HEADER)
    results = measure(opts)
    report_scale(results)
    missed = [r.name for r in results if not r.skipped and r.summary()["met"] is False]
    skipped = [r.name for r in results if r.skipped]
    if missed:
        print("below target: " + "; ".join(missed))
    if skipped:
        print("skipped: " + "; ".join(skipped))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"python": sys.version.split()[0], "wall": [r.summary() for r in results]}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
