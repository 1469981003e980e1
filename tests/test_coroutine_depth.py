"""Deep nesting of native coroutines: a plugin whose `build` returns another build, level after
level, or a miss whose rebuild is another miss, resumes native code from native code on the C
stack. Too deep must be a RecursionError (absorbed by the build guard or passed on), never a
crash, whether the chain is sent, awaited, closed or dropped. Each case runs in a fresh
interpreter, so that a crash fails one case."""

import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(__file__)

CHILD = r"""
import asyncio, gc, sys, warnings
sys.path.insert(0, sys.argv[3])
import conftest
from kest_plugin.config.app_config import AppConfig
from kest_plugin.pipeline import pipeline_handler
from kest_plugin.pipeline.pipeline_handler import PipelineHandler

warnings.simplefilter("ignore")  # the levels past the limit were never awaited


class Quiet:
    def info(self, *args):
        pass

    warning = info


pipeline_handler.logger = Quiet()
closed = []


class Leaf:
    def __await__(self):
        try:
            yield "leaf"
        finally:
            closed.append(True)
        return "pipeline"


class Chain:
    def __init__(self, depth):
        self.depth = depth

    def build(self, config):
        if self.depth == 0:
            return Leaf()
        return PipelineHandler._build_plugin(handler, "c1", [{"model_id": "m1"}],
                                             Chain(self.depth - 1))


config = AppConfig(chatbots={"c1": conftest.Chatbot(conftest.build_section("A", ["m1"]))},
                   user_chatbots={})
handler = PipelineHandler(config, conftest._storage_class()())
depth, how = int(sys.argv[1]), sys.argv[2]


def chain(depth):
    return Chain(depth).build(None)


if how == "send":
    outer = chain(depth)
    yielded = []
    try:
        while True:
            yielded.append(outer.send(None))
    except StopIteration as stop:
        assert stop.value is None and yielded in ([], ["leaf"]), (stop.value, yielded)
elif how == "await":
    async def main():
        return await chain(depth)
    assert asyncio.run(main()) is None
elif how == "misses":
    # Each miss awaits its rebuild, here the next level's miss: first steps that start bodies.
    started = []

    class Deep(PipelineHandler):
        def _async_rebuild_pipeline(self, chatbot_id, model_id):
            level = int(chatbot_id)
            started.append(level)
            return Leaf() if level == 0 else self.aget_pipeline(str(level - 1), model_id)

    outer = Deep(config, conftest._storage_class()()).aget_pipeline(str(depth), "m1")
    try:
        assert outer.send(None) == "leaf"
        outer.send(None)
    except (ValueError, RecursionError) as exc:
        # The miss's own error once every level ran; cut short, the interpreter's C recursion
        # limit stops it (1,500 levels on 3.12, 10,000 on 3.13), not the end of the C stack.
        ran_all = len(started) == depth + 1
        assert isinstance(exc, ValueError) == ran_all, (depth, len(started), exc)
        assert ran_all or len(started) <= 10_000, (depth, len(started))
else:
    # The deepest chain that still suspends, closed or dropped while it waits.
    for depth in (depth, 9500, 5000, 2500, 1400, 700, 100):
        outer = chain(depth)
        try:
            assert outer.send(None) == "leaf"
            break
        except StopIteration:
            pass
    if how == "close":
        assert outer.close() is None
    else:
        del outer
    gc.collect()
    # Within the limit the leaf is closed; past it, a level that cannot be closed for depth
    # reports a RecursionError and is released unclosed.
    assert closed == [True] or depth > 1000, (depth, closed)
print("done")
"""


@pytest.mark.parametrize("how", ["send", "await", "close", "drop", "misses"])
@pytest.mark.parametrize("depth", [100, 2000, 20000])
def test_deep_chains_end_in_a_result_or_recursion_error(depth, how):
    run = subprocess.run([sys.executable, "-c", CHILD, str(depth), how, TESTS],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr[-2000:]
