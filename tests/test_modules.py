"""The package's thirteen modules, their kinds, documentation and imports.

Import isolation is checked in fresh interpreters, since this process has
loaded every module already.
"""

import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

REFERENCE = os.environ.get("KEST_REFERENCE") == "1"
native_only = pytest.mark.skipif(REFERENCE, reason="only the native build is one shared object")

# (full name, is a package, documentation line, line is the whole docstring)
MODULES = [
    ("kest_plugin", True, "Main module for kest_plugin.", True),
    ("kest_plugin.config", True, "Module for kest_plugin config.", True),
    ("kest_plugin.config.app_config", False, "Configuration schema for the KEST backend.", False),
    ("kest_plugin.config.constant", False, "Constants for the API.", False),
    ("kest_plugin.pipeline", True, "Module for kest_plugin pipeline.", True),
    ("kest_plugin.pipeline.base_pipeline_preset_config", False, "Base Pipeline Preset Config.", False),
    ("kest_plugin.pipeline.pipeline_handler", False, "Pipeline handler for pipeline builder plugins.", False),
    ("kest_plugin.pipeline.pipeline_plugin", False, "Base Pipeline Builder Plugin.", False),
    ("kest_plugin.storage", True, "Module for kest_plugin storage interface.", True),
    ("kest_plugin.storage.base_anonymizer_storage", False, "Interface for Anonymizer Storage.", False),
    ("kest_plugin.storage.base_chat_history_storage", False, "Interface for Chat History Storage.", False),
    ("kest_plugin.tools", True, "Tool plugin system for KEST Agents.", False),
    ("kest_plugin.tools.decorators", False, "Tool Plugin Decorators for External Use.", False),
]
NAMES = [m[0] for m in MODULES]
DOC_ONLY = ["kest_plugin", "kest_plugin.config", "kest_plugin.pipeline", "kest_plugin.storage"]
OUTSIDE = ["pydantic", "pydantic_core", "langchain_core", "typing_extensions",
           "wern_core", "kest_core", "kest_inference", "kest_pipeline"]


def run_python(code):
    """Runs `code` in a fresh interpreter with this one's path; returns what it prints as JSON."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- in this process

@pytest.mark.parametrize("name,package,line,whole", MODULES, ids=NAMES)
def test_module_kind_and_documentation(name, package, line, whole):
    module = importlib.import_module(name)
    assert module.__name__ == name and sys.modules[name] is module
    assert module.__spec__.name == name
    if whole:
        assert module.__doc__ == line
    else:
        assert module.__doc__.splitlines()[0] == line
    if package:
        assert module.__spec__.submodule_search_locations is not None
        assert hasattr(module, "__path__")
    else:
        assert module.__spec__.submodule_search_locations is None
        assert not hasattr(module, "__path__")
    if "." in name:
        parent, _, child = name.rpartition(".")
        assert getattr(sys.modules[parent], child) is module
        assert module.__package__ == (name if package else parent)
    assert importlib.import_module(name) is module


@pytest.mark.parametrize("name", DOC_ONLY)
def test_documentation_only_packages_define_nothing(name):
    for member in NAMES:
        importlib.import_module(member)
    package = sys.modules[name]
    children = {m.rpartition(".")[2] for m in NAMES if m.rpartition(".")[0] == name}
    assert {n for n in vars(package) if not n.startswith("__")} == children
    assert not hasattr(package, "__all__")


@pytest.mark.parametrize("statement", [
    "from kest_plugin.config import AppConfig",
    "from kest_plugin.config import SearchType",
    "from kest_plugin.storage import BaseAnonymizerStorage",
    "from kest_plugin.storage import BaseChatHistoryStorage",
    "from kest_plugin.pipeline import PipelineHandler",
    "from kest_plugin.pipeline import PipelineBuilderPlugin",
    "from kest_plugin.pipeline import BasePipelinePresetConfig",
    "from kest_plugin import tool_plugin",
])
def test_packages_reexport_nothing(statement):
    with pytest.raises(ImportError) as exc:
        exec(statement, {})
    assert type(exc.value) is ImportError  # a missing name, not a missing module
    assert "cannot import name" in str(exc.value)


@pytest.mark.parametrize("name", [
    "kest_plugin.missing", "kest_plugin.config.missing", "kest_plugin.tools.missing",
    "kest_plugin.storage.base_anonymizer_storage_x", "kest_plugin.app_config",
])
def test_names_outside_the_module_set_are_not_found(name):
    assert importlib.util.find_spec(name) is None
    with pytest.raises(ModuleNotFoundError) as exc:
        importlib.import_module(name)
    assert exc.value.name == name


def test_plain_module_has_no_submodules():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("kest_plugin.config.app_config.inner")


def test_find_spec_of_a_member():
    spec = importlib.util.find_spec("kest_plugin.storage.base_chat_history_storage")
    assert spec.name == "kest_plugin.storage.base_chat_history_storage"
    assert spec.submodule_search_locations is None
    assert importlib.util.find_spec("kest_plugin.tools").submodule_search_locations is not None


# --------------------------------------------------------------------------- fresh interpreters

def test_root_alone_loads_nothing_else():
    result = run_python("""
        import json, sys
        import kest_plugin
        loaded = [n for n in sys.modules if n.startswith("kest_plugin")]
        try:
            kest_plugin.config
            missing = None
        except AttributeError as exc:
            missing = type(exc).__name__
        import kest_plugin.config.app_config
        after = [n for n in sys.modules if n.startswith("kest_plugin")]
        bound = kest_plugin.config.app_config is sys.modules["kest_plugin.config.app_config"]
        print(json.dumps([loaded, missing, after, bound]))
    """)
    assert result == [["kest_plugin"], "AttributeError",
                      ["kest_plugin", "kest_plugin.config", "kest_plugin.config.app_config"], True]


# Members loaded by importing each one, in the order their imports finish
# (the interpreter moves a module to the end of sys.modules once its body ran).
_HANDLER = ["kest_plugin", "kest_plugin.pipeline", "kest_plugin.config", "kest_plugin.config.app_config",
            "kest_plugin.storage", "kest_plugin.storage.base_anonymizer_storage",
            "kest_plugin.storage.base_chat_history_storage", "kest_plugin.pipeline.pipeline_handler"]
LOADS = {
    "kest_plugin": ["kest_plugin"],
    "kest_plugin.config": ["kest_plugin", "kest_plugin.config"],
    "kest_plugin.config.app_config": ["kest_plugin", "kest_plugin.config", "kest_plugin.config.app_config"],
    "kest_plugin.config.constant": ["kest_plugin", "kest_plugin.config", "kest_plugin.config.constant"],
    "kest_plugin.pipeline": ["kest_plugin", "kest_plugin.pipeline"],
    "kest_plugin.pipeline.base_pipeline_preset_config": [
        "kest_plugin", "kest_plugin.pipeline", "kest_plugin.config", "kest_plugin.config.constant",
        "kest_plugin.pipeline.base_pipeline_preset_config"],
    "kest_plugin.pipeline.pipeline_handler": _HANDLER,
    "kest_plugin.pipeline.pipeline_plugin": _HANDLER + ["kest_plugin.pipeline.pipeline_plugin"],
    "kest_plugin.storage": ["kest_plugin", "kest_plugin.storage"],
    "kest_plugin.storage.base_anonymizer_storage": [
        "kest_plugin", "kest_plugin.storage", "kest_plugin.storage.base_anonymizer_storage"],
    "kest_plugin.storage.base_chat_history_storage": [
        "kest_plugin", "kest_plugin.storage", "kest_plugin.storage.base_anonymizer_storage",
        "kest_plugin.storage.base_chat_history_storage"],
    "kest_plugin.tools": ["kest_plugin", "kest_plugin.tools.decorators", "kest_plugin.tools"],
    # The package's own body imports the module before the package finishes.
    "kest_plugin.tools.decorators": ["kest_plugin", "kest_plugin.tools.decorators", "kest_plugin.tools"],
}


def test_each_member_loads_only_what_it_imports():
    # One interpreter per member; a child process per import keeps them apart.
    result = run_python(f"""
        import json, subprocess, sys
        probe = "import importlib, json, sys; importlib.import_module(sys.argv[1]); " \\
                "print(json.dumps([n for n in sys.modules if n.startswith('kest_plugin')]))"
        out = {{}}
        for name in {NAMES!r}:
            done = subprocess.run([sys.executable, "-c", probe, name], capture_output=True, text=True)
            out[name] = json.loads(done.stdout) if done.returncode == 0 else done.stderr
        print(json.dumps(out))
    """)
    assert result == LOADS


def test_packages_import_without_outside_libraries():
    result = run_python(f"""
        import importlib, json, sys
        for name in {OUTSIDE!r}:
            sys.modules[name] = None  # any import of it now fails
        out = {{}}
        for name in {NAMES!r}:
            results = []
            for attempt in range(2):
                try:
                    importlib.import_module(name)
                    results.append("ok")
                except ImportError as exc:
                    results.append([type(exc).__name__, exc.name.partition(".")[0], name in sys.modules])
            out[name] = results
        print(json.dumps(out))
    """)
    ok = ["ok", "ok"]

    def fails(library):
        return [["ModuleNotFoundError", library, False]] * 2

    assert result == {
        "kest_plugin": ok,
        "kest_plugin.config": ok,
        "kest_plugin.config.app_config": fails("pydantic"),
        "kest_plugin.config.constant": ok,
        "kest_plugin.pipeline": ok,
        "kest_plugin.pipeline.base_pipeline_preset_config": fails("pydantic"),
        "kest_plugin.pipeline.pipeline_handler": fails("wern_core"),
        "kest_plugin.pipeline.pipeline_plugin": fails("wern_core"),
        "kest_plugin.storage": ok,
        "kest_plugin.storage.base_anonymizer_storage": ok,
        "kest_plugin.storage.base_chat_history_storage": fails("typing_extensions"),
        "kest_plugin.tools": fails("langchain_core"),
        "kest_plugin.tools.decorators": fails("langchain_core"),
    }


# --------------------------------------------------------------------------- the native file

@native_only
def test_one_stable_abi_file():
    import kest_plugin

    assert kest_plugin.__file__.endswith(".abi3.so")
    for name in NAMES:
        module = importlib.import_module(name)
        if hasattr(module, "__path__"):
            assert not any(os.path.isdir(entry) for entry in module.__path__), name


@native_only
@pytest.mark.skipif(os.environ.get("KEST_SANITIZE", "OFF").upper() in ("1", "ON", "TRUE"),
                    reason="sanitizer runtimes export their own symbols")
def test_only_the_init_entry_is_exported():
    import kest_plugin

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", kest_plugin.__file__], capture_output=True, text=True,
                             check=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    # Version-node markers (type A) are not symbols of the file's own.
    kinds = {line.split()[-1]: line.split()[-2] for line in listing.splitlines() if line.strip()}
    assert [s for s in symbols if kinds[s] != "A"] == ["PyInit_kest_plugin"]


# --------------------------------------------------------------------------- search paths and listing

PACKAGES = [name for name, package, _, _ in MODULES if package]


def test_each_package_path_names_its_own_folder():
    import kest_plugin

    (root,) = kest_plugin.__path__
    for name in PACKAGES:
        package = importlib.import_module(name)
        expected = [os.path.join(root, *name.split(".")[1:])] if "." in name else [root]
        assert package.__path__ == expected, name
        assert package.__spec__.submodule_search_locations == expected, name


@pytest.mark.parametrize("name", PACKAGES)
def test_pkgutil_lists_each_package_as_a_folder_would(name):
    import pkgutil

    package = importlib.import_module(name)
    children = sorted((m.rpartition(".")[2], is_package) for m, is_package, _, _ in MODULES
                      if m.rpartition(".")[0] == name)
    listed = [(info.name, info.ispkg) for info in pkgutil.iter_modules(package.__path__)]
    assert listed == children
    prefixed = [info.name for info in pkgutil.iter_modules(package.__path__, name + ".")]
    assert prefixed == [f"{name}.{child}" for child, _ in children]


def test_walk_packages_and_pydoc_see_the_whole_package():
    import pkgutil
    import pydoc

    import kest_plugin

    walked = {info.name for info in pkgutil.walk_packages(kest_plugin.__path__, "kest_plugin.")}
    assert walked == set(NAMES) - {"kest_plugin"}
    text = pydoc.render_doc(kest_plugin, renderer=pydoc.plaintext)
    contents = text.split("PACKAGE CONTENTS\n", 1)[1].split("\n\n", 1)[0].split()
    assert contents == ["config", "(package)", "pipeline", "(package)", "storage", "(package)",
                        "tools", "(package)"]


def test_finder_signature_takes_plain_defaults():
    import inspect

    import kest_plugin  # noqa: F401

    finders = [f for f in sys.meta_path if type(f).__name__ == "NativeModuleFinder"]
    if REFERENCE:
        pytest.skip("a Python package needs no finder of its own")
    (finder,) = finders
    assert str(inspect.signature(finder.find_spec)) == "(fullname, path=None, target=None)"


# --------------------------------------------------------------------------- first import from threads

# The outside libraries are imported before the threads start: the host
# stand-ins are packages whose bodies import their own submodules, which the
# import system may refuse to load concurrently with those submodules (its
# deadlock detection), whoever asks. For the same reason kest_plugin.tools,
# whose body imports kest_plugin.tools.decorators, is left out of the race, as it
# would be for a Python package of this layout. After the barrier, the first
# thread imports its module (and so the root); the others set off the moment
# the root is published, while its body may still run.
RACE = textwrap.dedent("""
    import importlib, sys, threading
    import pydantic, langchain_core.tools, typing_extensions, wern_core, wern_core.plugin.plugin
    import wern_core.plugin.handler, kest_core.utils, kest_inference.catalog
    import kest_inference.catalog.catalog, kest_pipeline.pipeline.pipeline
    sys.setswitchinterval(1e-6)
    names = sys.argv[1:]
    barrier = threading.Barrier(len(names))
    failures = []
    def first_import(index, name):
        barrier.wait()
        if index:
            while "kest_plugin" not in sys.modules:
                pass
        try:
            importlib.import_module(name)
        except BaseException as exc:
            failures.append(f"{name}: {exc!r}")
    threads = [threading.Thread(target=first_import, args=item) for item in enumerate(names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("\\n".join(failures))
""")
RACED = [name for name in NAMES if name != "kest_plugin.tools"]


@pytest.mark.parametrize("threads,runs", [(2, 14), (8, 8), (16, 8)])
def test_first_imports_from_threads_all_succeed(threads, runs):
    from concurrent.futures import ThreadPoolExecutor

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)

    def one(run):
        # A different set of modules, in a different order, in every fresh interpreter.
        start = (run * 5) % len(RACED)
        names = [RACED[(start + i * (1 + run % 3)) % len(RACED)] for i in range(threads)]
        done = subprocess.run([sys.executable, "-c", RACE, *names], capture_output=True, text=True,
                              env=env, timeout=120)
        return names, done.returncode, done.stdout.strip(), done.stderr

    with ThreadPoolExecutor(max_workers=8) as pool:
        for names, rc, failures, stderr in pool.map(one, range(runs)):
            assert rc == 0 and not failures, f"{names}: {failures or stderr}"
