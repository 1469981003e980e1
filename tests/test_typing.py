"""What type checkers see: the stubs in the tree agree with the native modules, the wheel
carries them, and the user example type-checks strictly against the installed copy."""

import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs" / "kest_plugin"
EXAMPLES = ROOT / "examples"
MODULE_COUNT = 13

# The checkers import the extension in a process of their own, which a preloaded sanitizer
# runtime would break; the normal build is where the stubs are checked.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the stubs are checked against the normal build")


def run_python(*args, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def mypy_strict(files, cwd, cache):
    return run_python("-m", "mypy", "--strict", "--cache-dir", str(cache), "--no-error-summary",
                      *map(str, files), cwd=cwd)


def test_stubs_in_the_tree_agree_with_the_native_modules(tmp_path):
    result = run_python("-m", "mypy.stubtest", "--mypy-config-file", os.devnull, "kest_plugin",
                        cwd=tmp_path, env_extra={"MYPYPATH": str(STUBS.parent)})
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"no issues found in {MODULE_COUNT} modules" in result.stdout, result.stdout


def test_the_wheel_carries_the_stubs_and_no_other_code():
    origin = importlib.util.find_spec("kest_plugin").origin
    assert origin.endswith(".abi3.so"), origin
    installed = Path(origin).parent / "kest_plugin-stubs"
    tree = sorted(p.relative_to(STUBS) for p in STUBS.rglob("*") if p.is_file())
    assert sorted(p.relative_to(installed) for p in installed.rglob("*") if p.is_file()) == tree
    for relative in tree:
        assert (installed / relative).read_bytes() == (STUBS / relative).read_bytes(), relative
    assert Path("py.typed") in tree
    assert len([p for p in tree if p.suffix == ".pyi"]) == MODULE_COUNT

    files = [str(f) for f in importlib.metadata.files("kest_plugin")]
    code = [f for f in files
            if f.split("/")[0] != "kest_plugin-stubs" and not f.split("/")[0].endswith(".dist-info")]
    assert code == ["kest_plugin.abi3.so"]


def test_user_example_type_checks_strictly_with_the_installed_stubs(tmp_path):
    result = mypy_strict([EXAMPLES / "quickstart.py", EXAMPLES / "memory_storage.py"], EXAMPLES,
                         tmp_path / "cache")
    assert result.returncode == 0, result.stdout + result.stderr


MISUSES = """\
from kest_plugin.config.app_config import AppConfig
from kest_plugin.config.constant import SearchType
from kest_plugin.pipeline.pipeline_handler import PipelineHandler
from kest_plugin.tools import tool_plugin


async def misuse(handler: PipelineHandler) -> None:
    AppConfig(chatbots={}, user_chatbots={"u": [1]})  # E: List item 0 has incompatible type "int"
    AppConfig(chatbots={})  # E: Missing named argument "user_chatbots"
    handler.get_pipeline_type(1)  # E: incompatible type "int"
    size: str = handler.get_max_file_size("c")  # E: expression has type "int | None"
    handler.aget_pipeline("c")  # E: Missing positional argument "model_id"
    await handler.create_chatbot("c", "c")  # E: incompatible type "str"; expected "AppConfig"
    tool_plugin(version=2)  # E: incompatible type "int"; expected "str"
    SearchType.DEEP  # E: has no attribute "DEEP"
"""


def test_stubs_carry_real_types_not_any(tmp_path):
    source = tmp_path / "misuse.py"
    source.write_text(MISUSES)
    result = mypy_strict([source], tmp_path, tmp_path / "cache")
    reported = {}
    for line in result.stdout.splitlines():
        found = re.match(r".*misuse\.py:(\d+): error: (.*)", line)
        if found:
            reported.setdefault(int(found[1]), []).append(found[2])
    for number, line in enumerate(MISUSES.splitlines(), start=1):
        if "# E: " in line:
            expected = line.split("# E: ")[1]
            assert any(expected in text for text in reported.get(number, [])), (number, line, result.stdout)
    assert set(reported) == {n for n, line in enumerate(MISUSES.splitlines(), start=1) if "# E: " in line}, \
        result.stdout


def readme_example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, flags=re.DOTALL)
    assert blocks, "the README has no python example"
    return blocks[0]


def test_readme_example_is_the_example_file_and_runs():
    assert readme_example() == (EXAMPLES / "quickstart.py").read_text(encoding="utf-8")
    result = run_python(str(EXAMPLES / "quickstart.py"), cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Pipeline(model='acme/small')\n"
