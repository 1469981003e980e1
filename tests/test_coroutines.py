"""The handler's operations as awaitables: laziness, driving by hand, the asyncio entry points,
cancellation, and interleaving on one event loop."""

import asyncio
import inspect

import pytest

from kest_inference.catalog import LMRequestProcessorCatalog, PromptBuilderCatalog
from kest_plugin.pipeline.pipeline_handler import PipelineHandler

W, I = "warning", "info"
REUSE = "cannot reuse already awaited coroutine"


def miss(chatbot_id, model_id):
    return (W, f"Pipeline not found for chatbot `{chatbot_id}` model `{model_id}`, "
               "attempting to rebuild...")


def snapshot():
    return {name: {k: (set(v) if isinstance(v, set) else v) for k, v in
                   getattr(PipelineHandler, name).items()}
            for name in ("_activated_configs", "_chatbot_configs", "_builders", "_plugins",
                         "_pipeline_cache", "_chatbot_pipeline_keys")}


class Probe:
    """An awaitable that yields its tokens one by one and records what comes back in."""

    def __init__(self, *tokens):
        self.tokens = tokens or ("probe",)
        self.received = []
        self.thrown = []
        self.closed = False

    def __await__(self):
        try:
            for token in self.tokens:
                self.received.append((yield token))
        except GeneratorExit:
            self.closed = True
            raise
        except Exception as exc:
            self.thrown.append(exc)
            return "after-throw"
        return "probe-done"


async def with_builder(make_handler, section, plugin_class, log, models=("m1",), **plugin_kw):
    """c1 of type A whose builder is registered but whose pipelines are not built yet."""
    plugin = plugin_class("A", **plugin_kw)()
    await PipelineHandler.ainitialize_plugin(make_handler(), plugin)
    handler = make_handler(c1=section("A", list(models)))
    handler.get_pipeline_builder("c1")
    log.clear()
    return handler, plugin


# --------------------------------------------------------------------------- what they are


async def test_operations_are_coroutine_functions_and_return_coroutines(
        make_handler, make_config, section, plugin_class):
    handler = make_handler(c1=section("A", ["m1"]))
    plugin = plugin_class("A")()
    coroutine_ops = {
        "aget_pipeline": (handler.aget_pipeline, ("c1", "m1")),
        "aget_pipeline_builder": (handler.aget_pipeline_builder, ("c1",)),
        "create_chatbot": (handler.create_chatbot, (make_config(), "c1")),
        "update_chatbots": (handler.update_chatbots, (make_config(), [])),
        "delete_chatbot": (handler.delete_chatbot, ("c1",)),
        "_async_rebuild_pipeline": (handler._async_rebuild_pipeline, ("c1", "m1")),
        "_async_rebuild_plugin": (handler._async_rebuild_plugin, ("c1",)),
        "ainitialize_plugin": (PipelineHandler.ainitialize_plugin, (handler, plugin)),
        "acleanup_plugins": (PipelineHandler.acleanup_plugins, (handler,)),
        "_build_plugin": (PipelineHandler._build_plugin, (handler, "c1", [], plugin)),
    }
    for name, (operation, args) in coroutine_ops.items():
        assert inspect.iscoroutinefunction(operation), name
        coroutine = operation(*args)
        try:
            assert asyncio.iscoroutine(coroutine), name
            assert coroutine.__name__ == name
            assert coroutine.__qualname__ == f"PipelineHandler.{name}"
        finally:
            coroutine.close()
    for operation in (handler.get_pipeline_builder, handler._try_rebuild_plugin,
                      handler.get_pipeline_config, PipelineHandler.create_injections,
                      PipelineHandler.initialize_plugin, PipelineHandler.__init__):
        assert not inspect.iscoroutinefunction(operation)



async def test_nothing_runs_until_first_sent(make_handler, make_config, section, plugin_class,
                                             log):
    journal = []
    handler = make_handler(c1=section("A", ["m1"]))
    plugin = plugin_class("A", journal=journal)()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    other = plugin_class("B")()
    log.clear()
    before = snapshot()
    config = make_config(c1=section("A", ["m2"]), c9=section("A", ["m9"]))
    pending = [
        handler.delete_chatbot("c1"),
        handler.create_chatbot(config, "c9"),
        handler.update_chatbots(config, ["c1"]),
        handler.aget_pipeline("c1", "missing"),
        handler.aget_pipeline_builder("ghost"),
        PipelineHandler.ainitialize_plugin(handler, other),
        PipelineHandler.acleanup_plugins(handler),
    ]
    assert snapshot() == before
    assert log.lines == [] and journal == [] and len(plugin.configs) == 1
    for coroutine in pending:
        coroutine.close()
    assert snapshot() == before and log.lines == []


def test_asyncio_run_drives_the_operations(make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", ["m1"]))
    plugin = plugin_class("A")()
    assert asyncio.run(PipelineHandler.ainitialize_plugin(handler, plugin)) is None
    assert asyncio.run(handler.aget_pipeline("c1", "m1")) is plugin.built[0]
    assert asyncio.run(handler.delete_chatbot("c1")) is None


async def test_tasks_gather_and_wait_for(make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", ["m1"]), c2=section("A", ["m2"]))
    plugin = plugin_class("A")()
    task = asyncio.create_task(PipelineHandler.ainitialize_plugin(handler, plugin))
    assert await task is None
    p1, p2, builder, gone = await asyncio.gather(
        handler.aget_pipeline("c1", "m1"), handler.aget_pipeline("c2", "m2"),
        handler.aget_pipeline_builder("c1"), handler.delete_chatbot("c9"))
    assert (p1, p2, builder, gone) == (plugin.built[0], plugin.built[1], plugin, None)
    assert await asyncio.wait_for(handler.aget_pipeline("c1", "m1"), timeout=5) is p1
    results = await asyncio.gather(handler.aget_pipeline("c1", "nope"), return_exceptions=True)
    assert isinstance(results[0], ValueError)


# --------------------------------------------------------------------------- driven by hand


async def test_hit_completes_at_the_first_send(make_handler, section, plugin_class, log):
    handler = make_handler(c1=section("A", ["m1"]))
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    log.clear()
    for coroutine, expected in ((handler.aget_pipeline("c1", "m1"), plugin.built[0]),
                                (handler.aget_pipeline_builder("c1"), plugin),
                                (handler.delete_chatbot("c9"), None)):
        with pytest.raises(StopIteration) as stop:
            coroutine.send(None)
        assert stop.value.value is expected
        with pytest.raises(RuntimeError, match=REUSE):
            coroutine.send(None)
    assert log.lines == []


async def test_hit_and_miss_read_the_registry_at_the_first_send_not_at_the_call(
        make_handler, section, plugin_class, log):
    reads = []

    class Watched(PipelineHandler):
        @property
        def _pipeline_cache(self):
            reads.append("_pipeline_cache")
            return vars(PipelineHandler)["_pipeline_cache"]

        @property
        def _builders(self):
            reads.append("_builders")
            return vars(PipelineHandler)["_builders"]

    handler = make_handler(c1=section("A", ["m1"]), handler_cls=Watched)
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    log.clear()
    reads.clear()
    missing = handler.aget_pipeline("c1", "elsewhere")
    for coroutine, expected, registry in (
            (handler.aget_pipeline("c1", "m1"), plugin.built[0], "_pipeline_cache"),
            (handler.aget_pipeline_builder("c1"), plugin, "_builders")):
        assert type(coroutine) is type(missing)
        assert inspect.getcoroutinestate(coroutine) != inspect.CORO_SUSPENDED
        assert reads == []
        with pytest.raises(StopIteration) as stop:
            coroutine.send(None)
        assert stop.value.value is expected and set(reads) == {registry}
        assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
        reads.clear()
    missing.close()
    # Not yet sent, a hit is a coroutine like any: closed, thrown into, or never awaited.
    handler.aget_pipeline("c1", "m1").close()
    with pytest.raises(KeyError, match="thrown"):
        handler.aget_pipeline("c1", "m1").throw(KeyError("thrown"))
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        handler.aget_pipeline_builder("c1")
        import gc
        gc.collect()
    assert reads == [] and log.lines == []

    # A miss goes on from where the first step stopped.
    PipelineHandler._pipeline_cache.clear()
    coroutine = handler.aget_pipeline("c1", "m1")
    assert reads == []
    assert await coroutine is plugin.built[-1]
    assert log.lines[0] == miss("c1", "m1") and "_pipeline_cache" in reads


async def test_await_protocol_iterator_finishes_a_hit(make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", ["m1"]))
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    iterator = handler.aget_pipeline("c1", "m1").__await__()
    with pytest.raises(StopIteration) as stop:
        next(iterator)
    assert stop.value.value is plugin.built[0]


async def test_send_forwards_yields_and_values_through_the_build(
        make_handler, section, plugin_class, log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         suspend={"m1"})
    probe = Probe("first", "second")
    plugin.make_waiter = lambda: probe
    coroutine = handler.aget_pipeline("c1", "m1")
    assert coroutine.send(None) == "first"
    assert coroutine.send("one") == "second"
    with pytest.raises(StopIteration) as stop:
        coroutine.send("two")
    assert probe.received == ["one", "two"]
    assert plugin.resumed == ["probe-done"]
    assert stop.value.value is plugin.built[0]
    assert PipelineHandler._pipeline_cache[("c1", "m1")] is plugin.built[0]
    assert log.lines == [miss("c1", "m1"),
                         (I, "Successfully rebuilt pipeline for chatbot `c1` model `m1`")]


async def test_yields_the_plugins_future_itself(make_handler, section, plugin_class, log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         suspend={"m1"})
    coroutine = handler.aget_pipeline("c1", "m1")
    yielded = coroutine.send(None)
    assert yielded is plugin.waiting[0]
    yielded.set_result("ready")
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    assert plugin.resumed == ["ready"] and stop.value.value is plugin.built[0]


async def test_throw_reaches_the_awaited_object(make_handler, section, plugin_class, log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         suspend={"m1"})
    probe = Probe()
    plugin.make_waiter = lambda: probe
    coroutine = handler.aget_pipeline("c1", "m1")
    coroutine.send(None)
    error = KeyError("poke")
    with pytest.raises(StopIteration) as stop:
        coroutine.throw(error)
    assert probe.thrown == [error] and plugin.resumed == ["after-throw"]
    assert stop.value.value is plugin.built[0]


async def test_thrown_error_is_absorbed_by_the_build_guard(make_handler, section, plugin_class,
                                                           log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         suspend={"m1"})
    coroutine = handler.aget_pipeline("c1", "m1")
    coroutine.send(None)
    with pytest.raises(ValueError) as raised:
        coroutine.throw(RuntimeError("thrown in"))
    assert str(raised.value) == \
        "Pipeline for chatbot `c1` model `m1` not found and could not be rebuilt"
    assert log.lines == [
        miss("c1", "m1"),
        log.traceback(", in build\n", ends="RuntimeError: thrown in\n"),
        (W, "Error building pipeline for chatbot `c1` model `m1`: thrown in"),
        (I, "Successfully rebuilt pipeline for chatbot `c1` model `m1`"),
    ]
    with pytest.raises(RuntimeError, match=REUSE):
        coroutine.send(None)


async def test_thrown_cancellation_passes_every_guard(make_handler, section, plugin_class, log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         suspend={"m1"})
    coroutine = handler.aget_pipeline("c1", "m1")
    coroutine.send(None)
    with pytest.raises(asyncio.CancelledError):
        coroutine.throw(asyncio.CancelledError())
    assert log.lines == [miss("c1", "m1")]
    assert PipelineHandler._pipeline_cache == {}
    assert plugin.finalized == ["m1"]
    with pytest.raises(RuntimeError, match=REUSE):
        coroutine.send(None)


async def test_closing_a_half_run_coroutine(make_handler, section, plugin_class, log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         models=("m1", "m2"), suspend={"m1"})
    probe = Probe()
    plugin.make_waiter = lambda: probe
    coroutine = handler.aget_pipeline("c1", "m1")
    assert coroutine.send(None) == "probe"
    assert coroutine.close() is None
    assert probe.closed and plugin.finalized == ["m1"]
    assert log.lines == [miss("c1", "m1")]
    assert PipelineHandler._pipeline_cache == {}
    assert "c1" not in PipelineHandler._chatbot_pipeline_keys
    coroutine.close()  # a second close is harmless
    with pytest.raises(RuntimeError, match=REUSE):
        coroutine.send(None)


async def test_reuse_after_completion(make_handler, section, plugin_class):
    handler = make_handler(c1=section("A", ["m1"]))
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    for coroutine in (handler.aget_pipeline("c1", "m1"), handler.update_chatbots(None, []),
                      PipelineHandler.acleanup_plugins(handler)):
        await coroutine
        with pytest.raises(RuntimeError, match=REUSE):
            await coroutine
    failed = handler.aget_pipeline("ghost", "m1")
    with pytest.raises(ValueError):
        await failed
    with pytest.raises(RuntimeError, match=REUSE):
        await failed


# --------------------------------------------------------------------------- cancellation


async def _preregistered(make_handler, section, plugin, models):
    await PipelineHandler.ainitialize_plugin(make_handler(), plugin)
    return make_handler(c1=section("A", models))


# id, starts the operation (handler, plugin, make_config, section), lines before the build;
# all but the first find the plugin registered before the handler knew c1
CANCEL_CASES = [
    ("ainitialize_plugin", lambda h, p, mc, s: PipelineHandler.ainitialize_plugin(h, p), []),
    ("create_chatbot", lambda h, p, mc, s: h.create_chatbot(mc(c1=s("A", ["m1", "m2", "m3"])),
                                                            "c1"),
     [(I, "Storing pipeline config for chatbot `c1`")]),
    ("update_chatbots", lambda h, p, mc, s: h.update_chatbots(mc(c1=s("A", ["m1", "m2", "m3"])),
                                                              ["c1"]),
     [(I, "Storing pipeline config for chatbot `c1`")]),
    ("aget_pipeline", lambda h, p, mc, s: h.aget_pipeline("c1", "m2"), [miss("c1", "m2")]),
    ("aget_pipeline_builder", lambda h, p, mc, s: h.aget_pipeline_builder("c1"),
     [(W, "Pipeline builder not found for chatbot `c1`, attempting to rebuild...")]),
]


@pytest.mark.parametrize("start, lines", [c[1:] for c in CANCEL_CASES],
                         ids=[c[0] for c in CANCEL_CASES])
async def test_cancelling_a_task_suspended_in_a_build(make_handler, make_config, section,
                                                      plugin_class, log, until, start, lines):
    plugin = plugin_class("A", suspend={"m2"})()
    models = ["m1", "m2", "m3"]
    if start is CANCEL_CASES[0][1]:  # registering is the operation under test
        handler = make_handler(c1=section("A", models))
    else:
        handler = await _preregistered(make_handler, section, plugin, models)
    log.clear()

    task = asyncio.create_task(start(handler, plugin, make_config, section))
    await until(lambda: plugin.waiting)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert plugin.waiting[0].cancelled()
    assert log.lines == lines  # no warning for the cancelled build
    assert [c["model_name"] for c in plugin.configs] == ["m1", "m2"]
    # The steps done before the suspension stay done; nothing is cached for m2.
    assert PipelineHandler._pipeline_cache == {("c1", "m1"): plugin.built[0]}
    assert PipelineHandler._chatbot_pipeline_keys["c1"] == {("c1", "m1")}
    assert PipelineHandler._builders["c1"] is plugin
    assert PipelineHandler._plugins["A"] is plugin


async def test_wait_for_timeout_cancels_the_build(make_handler, section, plugin_class, log):
    handler, plugin = await with_builder(make_handler, section, plugin_class, log,
                                         suspend={"m1"})
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(handler.aget_pipeline("c1", "m1"), timeout=0.05)
    assert plugin.waiting[0].cancelled()
    assert log.lines == [miss("c1", "m1")]
    assert PipelineHandler._pipeline_cache == {}


# --------------------------------------------------------------------------- interleaving


async def test_interleaved_builds_of_two_chatbots_of_one_type(
        make_handler, make_config, section, plugin_class, log, until):
    catalogs = {cid: ({"p": PromptBuilderCatalog(cid)}, {"l": LMRequestProcessorCatalog(cid)})
                for cid in ("c1", "c2")}
    config = make_config({cid: section("A", ["m1", "m2"], pbc=pbc, lmrp=lmrp, owner=cid)
                          for cid, (pbc, lmrp) in catalogs.items()})
    handler = make_handler()
    plugin = plugin_class("A", suspend={"m1"})()
    await PipelineHandler.ainitialize_plugin(handler, plugin)

    both = asyncio.gather(handler.create_chatbot(config, "c1"),
                          handler.create_chatbot(config, "c2"))
    await until(lambda: len(plugin.waiting) == 2)
    # Each build started with its own chatbot's catalogs...
    assert plugin.catalogs_seen == [catalogs["c1"], catalogs["c2"]]
    for waiter in plugin.waiting:
        waiter.set_result(None)
    await both

    # ...and, having waited, sees the ones set last, as does every later build.
    assert plugin.catalogs_resumed == [catalogs["c2"], catalogs["c2"]]
    assert plugin.catalogs_seen[2:] == [catalogs["c2"], catalogs["c2"]]
    cache = PipelineHandler._pipeline_cache
    for cid in ("c1", "c2"):
        assert PipelineHandler._chatbot_pipeline_keys[cid] == {(cid, "m1"), (cid, "m2")}
        assert {cache[(cid, m)].config["owner"] for m in ("m1", "m2")} == {cid}
        assert PipelineHandler._builders[cid] is plugin
    assert len(cache) == 4


async def test_delete_while_an_update_is_suspended_in_a_build(
        make_handler, make_config, section, plugin_class, log, until):
    models = ["m1", "m2", "m3"]
    handler = make_handler(c1=section("A", models))
    plugin = plugin_class("A")()
    await PipelineHandler.ainitialize_plugin(handler, plugin)
    plugin.suspend = {"m2"}
    log.clear()

    update = asyncio.create_task(handler.update_chatbots(make_config(c1=section("A", models)),
                                                         ["c1"]))
    await until(lambda: plugin.waiting)
    old_m2, old_m3 = plugin.built[1], plugin.built[2]
    await handler.delete_chatbot("c1")
    # Only the pipeline recorded since the update began (m1) is evicted.
    assert "c1" not in PipelineHandler._chatbot_configs
    assert PipelineHandler._pipeline_cache == {("c1", "m2"): old_m2, ("c1", "m3"): old_m3}
    plugin.waiting[0].set_result(None)
    await update

    resumed = plugin.built[-1]
    assert resumed.model == "m2"
    assert PipelineHandler._pipeline_cache == {("c1", "m2"): resumed, ("c1", "m3"): old_m3}
    assert PipelineHandler._chatbot_pipeline_keys["c1"] == {("c1", "m2")}
    assert "c1" not in PipelineHandler._builders
    assert "c1" not in PipelineHandler._chatbot_configs
    assert log.lines == [
        (I, "Storing pipeline config for chatbot `c1`"),
        log.traceback(ends="KeyError: 'c1'\n"),
        (W, "Error building pipeline for chatbot `c1` model `m3`: 'c1'"),
    ]


class SuspendingCleanup:
    """Mixin: cleanup waits on a future the test releases."""

    async def cleanup(self):
        self.journal.append(self)
        self.release = asyncio.get_running_loop().create_future()
        await self.release


async def test_cleanup_walks_the_live_registry(make_handler, plugin_class, until, log):
    handler = make_handler()
    journal = []
    first = type("SlowA", (SuspendingCleanup, plugin_class("A", journal=journal)), {})()
    replaced = plugin_class("B", journal=journal)()
    for plugin in (first, replaced):
        await PipelineHandler.ainitialize_plugin(handler, plugin)

    cleanup = asyncio.create_task(PipelineHandler.acleanup_plugins(handler))
    await until(lambda: journal)
    replacement = plugin_class("B", journal=journal)()
    await PipelineHandler.ainitialize_plugin(handler, replacement)
    first.release.set_result(None)
    await cleanup
    assert journal == [first, replacement]

    journal.clear()
    cleanup = asyncio.create_task(PipelineHandler.acleanup_plugins(handler))
    await until(lambda: journal)
    await PipelineHandler.ainitialize_plugin(handler, plugin_class("C", journal=journal)())
    first.release.set_result(None)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        await cleanup
    assert journal == [first]
    assert log.lines == []


# --------------------------------------------------------------------------- the collector


class Closing:
    """An awaitable whose iterator waits once and records that it was closed."""

    def __init__(self, journal):
        self.journal = journal

    def __await__(self):
        try:
            yield "waiting"
        except GeneratorExit:
            self.journal.append("closed")
            raise
        return "never"


class AwaitingPlugin:
    def __init__(self, awaitable):
        self.awaitable = awaitable

    def build(self, pipeline_config):
        return self.awaitable


def test_suspended_coroutine_in_a_cycle_is_finalised_every_round(make_handler, section, log):
    import gc

    handler = make_handler(c1=section("A", ["m1"]))
    journal = []
    gc.collect()
    for round_ in range(1, 6):
        plugin = AwaitingPlugin(Closing(journal))
        coroutine = PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}], plugin)
        assert not gc.is_finalized(coroutine)
        assert coroutine.send(None) == "waiting"
        plugin.cycle = coroutine
        PipelineHandler._builders.clear()  # the build registered the plugin
        del plugin, coroutine
        gc.collect()
        assert journal == ["closed"] * round_


# --------------------------------------------------------------------------- the await result


class Served:
    """A pipeline; `on_release` runs when the last reference to it goes."""

    on_release = None

    def __del__(self):
        if self.on_release is not None:
            self.on_release()


async def returning(value):
    return value


def cache(handler, chatbot_id, pipeline):
    building = PipelineHandler._build_plugin(handler, chatbot_id, [{"model_id": "m1"}],
                                             AwaitingPlugin(returning(pipeline)))
    with pytest.raises(StopIteration):
        building.send(None)


def caught(coroutine, via_next):
    """The StopIteration that ends `coroutine`, as a caller driving it by hand catches it."""
    try:
        if via_next:
            next(coroutine.__await__())
        else:
            coroutine.send(None)
    except StopIteration as stop:
        return stop
    raise AssertionError("the coroutine did not finish")


def observed(stop):
    frames = []
    tb = stop.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return (type(stop), stop.args, str(stop), getattr(stop, "__notes__", None), frames,
            stop.__context__, stop.__cause__, stop.__suppress_context__)


@pytest.mark.parametrize("via_next", [False, True], ids=["send", "next"])
def test_the_result_a_caller_catches_is_a_fresh_stop_iteration(make_handler, section, log,
                                                               via_next):
    handler = make_handler(c1=section("A", ["m1"]), c2=section("A", ["m1"]))
    first, second = Served(), ("a", "tuple")
    cache(handler, "c1", first)
    cache(handler, "c2", second)

    stop = caught(handler.aget_pipeline("c1", "m1"), via_next)
    assert stop.value is first
    stop.add_note("kept by the first caller")
    try:
        raise KeyError("handled while the second runs")
    except KeyError:
        stop = caught(handler.aget_pipeline("c2", "m1"), via_next)
        expected = caught(returning(second), via_next)
    assert stop.value is second
    assert observed(stop) == observed(expected)


async def test_a_served_pipeline_is_freed_once_evicted(make_handler, section, log):
    import gc
    import weakref

    handler = make_handler(c1=section("A", ["m1"]))
    pipeline = Served()
    cache(handler, "c1", pipeline)
    assert await handler.aget_pipeline("c1", "m1") is pipeline
    released = weakref.ref(pipeline)
    del pipeline
    await handler.delete_chatbot("c1")
    gc.collect()
    assert released() is None


async def test_a_release_that_runs_another_operation_leaves_each_its_own_result(
        make_handler, section, log):
    handler = make_handler(c1=section("A", ["m1"]), c2=section("A", ["m1"]),
                           c3=section("A", ["m1"]))
    first, second, third = Served(), Served(), Served()
    for chatbot_id, pipeline in (("c1", first), ("c2", second), ("c3", third)):
        cache(handler, chatbot_id, pipeline)
    inner_results = []
    # Releasing the first pipeline runs another native operation to its end.
    first.on_release = lambda: inner_results.append(caught(handler.aget_pipeline("c2", "m1"),
                                                           False).value)
    assert await handler.aget_pipeline("c1", "m1") is first
    await handler.delete_chatbot("c1")
    del first
    assert inner_results == [second]
    assert await handler.aget_pipeline("c3", "m1") is third
