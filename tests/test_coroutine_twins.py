"""The native coroutine against CPython's own: one table of protocol scenarios, each run on an
`async def` and on a native operation that does the same (`_build_plugin` of one model awaits
what the plugin's `build` returns, absorbs Exception-family errors and returns None), with the
outcome of every step compared: value, exception type and text."""

import asyncio
import gc
import inspect
import types
import warnings

import pytest

from kest_plugin.pipeline.pipeline_handler import PipelineHandler

RUNNING = ("raise", "ValueError", "coroutine already executing")
REUSE = ("raise", "RuntimeError", "cannot reuse already awaited coroutine")


class Context:
    """What one scenario's awaited iterator shares with the test: the coroutine to re-enter
    (`outer`), where to re-enter it (`at`, `call`) and what every hook saw (`seen`)."""

    def __init__(self, tokens=2, at=None, call=None, throw_returns=False):
        self.tokens = tokens
        self.at = at
        self.call = call
        self.throw_returns = throw_returns
        self.outer = None
        self.seen = []

    def hook(self, point):
        self.seen.append(point)
        if point == self.at and self.outer is not None:
            self.at = None  # once
            self.seen.append(("re-entered", outcome(self.call, self.outer)))


class Inner:
    """An awaited iterator whose every step runs Python code: `throw` and `close` are looked up
    through properties, the last `send` ends it, and its release runs `__del__`."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.sent = 0

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.ctx.hook(("send", value))
        self.sent += 1
        if self.sent > self.ctx.tokens:
            raise StopIteration("inner-done")
        return f"token-{self.sent}"

    @property
    def throw(self):
        self.ctx.hook("throw-lookup")
        return self._throw

    def _throw(self, exc, *rest):
        self.ctx.hook("throw-call")
        if isinstance(self.ctx.throw_returns, BaseException):
            raise self.ctx.throw_returns
        if self.ctx.throw_returns:
            return "after-throw"
        if isinstance(exc, type):
            exc = exc(*rest[:1])
        raise exc

    @property
    def close(self):
        self.ctx.hook("close-lookup")
        return self._close

    def _close(self):
        self.ctx.hook("close-call")

    def __del__(self):
        self.ctx.hook("del")


class Awaitable:
    """Makes a fresh Inner at each await, so only the awaiting coroutine holds it."""

    def __init__(self, ctx):
        self.ctx = ctx

    def __await__(self):
        return Inner(self.ctx)


def outcome(call, *args):
    try:
        value = call(*args)
    except StopIteration as exc:
        return ("return", exc.value)
    except BaseException as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raise", type(exc).__name__, str(exc))
    return ("yield", value)


async def python_twin(awaitable):
    try:
        await awaitable
    except Exception:
        pass


class Plugin:
    def __init__(self, awaitable):
        self.awaitable = awaitable

    def build(self, pipeline_config):
        return self.awaitable


@pytest.fixture
def make_pair(make_handler, section, log):
    """make(ctx_kwargs) -> [(python coroutine, its ctx), (native coroutine, its ctx)]."""
    handler = make_handler(c1=section("A", ["m1"]))
    made = []

    def make(**ctx_kwargs):
        pair = []
        for kind in ("python", "native"):
            ctx = Context(**ctx_kwargs)
            if kind == "python":
                coroutine = python_twin(Awaitable(ctx))
            else:
                plugin = Plugin(Awaitable(ctx))
                coroutine = PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}],
                                                          plugin)
            ctx.outer = coroutine
            pair.append((coroutine, ctx))
            made.append(coroutine)
        return pair

    yield make
    # Nothing a test left unfinished warns in a later one.
    for coroutine in made:
        coroutine.close()
    del made[:], make
    gc.collect()


def send(v=None):
    return lambda c: c.send(v)


def throw(*args):
    return lambda c: c.throw(*args)


def close(c):
    return c.close()


def next_(c):
    return next(c.__await__())


def state(c):
    return ("state", inspect.getcoroutinestate(c))


# Each row: the steps applied in turn to a fresh coroutine; every outcome is compared.
SCENARIOS = {
    "send to the end, then again": [send(), send("a"), send("b"), send()],
    "next through __await__": [next_, next_, next_, next_],
    "send non-None first": [send("x"), send(), send(), send()],
    "throw before the first step": [throw(KeyError("k")), send()],
    "throw StopIteration before the first step": [throw(StopIteration("s")), send()],
    "throw while suspended, absorbed": [send(), throw(KeyError("k")), send()],
    "throw three-argument form": [send(), throw(KeyError, KeyError("k"), None), send()],
    "throw a bad value": [send(), throw(KeyError, 5, 7), throw(42), send(), send(), send()],
    "throw cancellation passes": [send(), throw(asyncio.CancelledError()), send()],
    "throw after finish": [send(), send(), send(), throw(KeyError("k")), close],
    "close before start": [close, send(), throw(KeyError("k"))],
    "close while suspended": [send(), close, send(), close],
    "close after finish": [send(), send(), send(), close],
    "states": [send(), state, send(), send(), state],
}


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_protocol_twins(make_pair, steps):
    results = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for coroutine, ctx in make_pair():
            results.append(([outcome(step, coroutine) for step in steps], ctx.seen))
    assert results[1] == results[0]


# Where Python code runs during a step, and the call that re-enters the coroutine from there.
REENTRY_POINTS = {
    "send of the iterator": ([send()], ("send", None)),
    "send of a value": ([send(), send("v")], ("send", "v")),
    "throw of the iterator": ([send(), throw(KeyError("k"))], "throw-call"),
    "close lookup": ([send(), close], "close-lookup"),
    "close call": ([send(), close], "close-call"),
    "release of the finished iterator": ([send(), send(), send()], "del"),
    "release of the closed iterator": ([send(), close], "del"),
}
REENTRY_CALLS = {"send": send(), "throw": throw(KeyError("again")), "close": close}


@pytest.mark.parametrize("call", REENTRY_CALLS.values(), ids=REENTRY_CALLS.keys())
@pytest.mark.parametrize("steps, at", REENTRY_POINTS.values(), ids=REENTRY_POINTS.keys())
def test_reentrant_calls_are_refused_as_cpython_refuses_them(make_pair, steps, at, call):
    # CPython hands a re-entrant throw or close on to the iterator it awaits before it refuses
    # it; a native coroutine refuses it at once. The outcomes are the same.
    results = []
    for coroutine, ctx in make_pair(at=at, call=call):
        outcomes = [outcome(step, coroutine) for step in steps]
        results.append((outcomes, [seen for seen in ctx.seen if seen[0] == "re-entered"]))
    assert results[1] == results[0]
    assert results[1][1] == [("re-entered", RUNNING)]


@pytest.mark.parametrize("call", REENTRY_CALLS.values(), ids=REENTRY_CALLS.keys())
def test_reentry_while_throw_is_looked_up_never_resumes_the_body(make_pair, call):
    # CPython lets this call through, its frame being consistent; a native frame refuses it.
    (_, _), (coroutine, ctx) = make_pair(at="throw-lookup", call=call)
    assert outcome(coroutine.send, None) == ("yield", "token-1")
    assert outcome(coroutine.throw, KeyError("k")) == ("return", None)
    assert ("re-entered", RUNNING) in ctx.seen


def test_reentrant_build_plugin_does_not_crash_or_cache_none(make_handler, section, log):
    """A plugin whose awaitable's `throw` re-sends the build that awaits it."""
    handler = make_handler(c1=section("A", ["m1"]))
    ctx = Context(at="throw-lookup", call=send(), throw_returns=True)
    outer = PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}],
                                          Plugin(Awaitable(ctx)))
    ctx.outer = outer
    assert outer.send(None) == "token-1"
    assert outer.throw(KeyError()) == "after-throw"
    assert ("re-entered", RUNNING) in ctx.seen
    assert outcome(outer.send, None) == ("yield", "token-2")
    assert outcome(outer.send, None) == ("return", None)
    assert list(PipelineHandler._pipeline_cache.values()) == ["inner-done"]


def test_stop_iteration_value_is_read_as_the_interpreter_reads_it(make_pair):
    class Stop(StopIteration):
        @property
        def value(self):
            raise AssertionError("an await reads the stored value, not the property")

    results = []
    for coroutine, ctx in make_pair(throw_returns=Stop("stored")):
        coroutine.send(None)
        results.append((outcome(coroutine.throw, KeyError()), ctx.seen))
    assert results[1] == results[0]
    assert list(PipelineHandler._pipeline_cache.values()) == ["stored"]


def test_double_await_is_refused(make_pair):
    async def second(c):
        return await c

    results = []
    for coroutine, _ in make_pair():
        coroutine.send(None)
        other = second(coroutine)
        results.append((outcome(other.send, None), outcome(coroutine.send, None)))
    assert results[1] == results[0]
    assert results[0][0] == ("raise", "RuntimeError", "coroutine is being awaited already")


def test_await_iterator_is_iterable_and_yield_from_works(make_pair):
    @types.coroutine
    def delegating(c):
        return (yield from c)

    class Wrapper:
        def __init__(self, c):
            self.c = c

        def __await__(self):
            return (yield from self.c.__await__())

    async def via_wrapper(c):
        return await Wrapper(c)

    for make in (delegating, via_wrapper):
        results = []
        for coroutine, _ in make_pair(tokens=1):
            iterator = coroutine.__await__()
            assert iter(iterator) is iterator
            driver = make(coroutine)
            results.append([outcome(driver.send, None), outcome(driver.send, None)])
        assert results[1] == results[0] == [("yield", "token-1"), ("return", None)]


def test_types_coroutine_generator_is_awaited_as_cpython_awaits_it(make_handler, section, log):
    @types.coroutine
    def legacy():
        yield "legacy-token"
        return "legacy-pipeline"

    def plain():
        yield "never"

    handler = make_handler(c1=section("A", ["m1"]))
    run = PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}], Plugin(legacy()))
    assert run.send(None) == "legacy-token"
    assert outcome(run.send, None) == ("return", None)
    assert list(PipelineHandler._pipeline_cache.values()) == ["legacy-pipeline"]

    log.clear()
    run = PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}], Plugin(plain()))
    assert outcome(run.send, None) == ("return", None)
    assert log.texts[-1] == ("Error building pipeline for chatbot `c1` model `m1`: "
                             "object generator can't be used in 'await' expression")


def test_never_awaited_warning(make_handler, section):
    handler = make_handler(c1=section("A", ["m1"]))
    makers = [lambda: python_twin(None),
              lambda: PipelineHandler._build_plugin(handler, "c1", [], Plugin(None))]
    texts = []
    gc.collect()
    for make in makers:
        coroutine = make()
        name = coroutine.__qualname__
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coroutine
            gc.collect()
        texts.append([(w.category, str(w.message).replace(name, "NAME")) for w in caught])
    assert texts[1] == texts[0] == [(RuntimeWarning, "coroutine 'NAME' was never awaited")]


def test_throw_argument_errors_are_cpython_s(make_pair, log):
    class BadMeta(type):
        def __instancecheck__(cls, instance):
            raise LookupError("isinstance failed")

        __subclasscheck__ = __instancecheck__

    class Bad(Exception, metaclass=BadMeta):
        pass

    # The failed check is what is thrown in, as the interpreter's normalisation has it.
    cases = [(), (1, 2, 3, 4), (Bad, KeyError("k"))]
    results = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for coroutine, _ in make_pair():
            coroutine.send(None)
            results.append([outcome(coroutine.throw, *args) for args in cases])
            coroutine.close()
    assert results[1] == results[0]
    assert results[0][2] == ("return", None)
    assert log.texts[-1].endswith(": isinstance failed")


# Operations that answer at their first send, each beside an `async def` returning the same.
async def answering(value):
    return value


def answering_pairs(make_handler, section, case):
    if case == "default cleanup":
        from kest_plugin.pipeline.pipeline_plugin import PipelineBuilderPlugin

        class Plugin(PipelineBuilderPlugin):
            name = "A"

            async def build(self, pipeline_config):
                return None

            def build_initial_state(self, request_config, pipeline_config, **kwargs):
                return None

        return answering(None), Plugin().cleanup()
    handler = make_handler(c1=section("A", ["m1"]))
    served = ("a", "tuple")  # a tuple result is StopIteration's awkward case
    handler._pipeline_cache[("c1", "m1")] = served
    return answering(served), handler.aget_pipeline("c1", "m1")


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
@pytest.mark.parametrize("case", ["default cleanup", "aget_pipeline hit"])
def test_answered_at_the_first_send_as_an_async_def(make_handler, section, log, case, steps):
    results = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for coroutine in answering_pairs(make_handler, section, case):
            results.append([outcome(step, coroutine) for step in steps])
            coroutine.close()
    assert results[1] == results[0]
