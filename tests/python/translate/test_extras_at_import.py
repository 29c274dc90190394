"""Modules that import an outside library when they load, run where that library is missing:
loading fails on an import error whose last line names the library and the extra of the wheel
that installs it, with the import's own error as the cause."""

import subprocess
import sys
import textwrap

import pytest

# Runs in a child interpreter: makes the outside modules named in argv[2] (comma-separated; a
# top-level name stands for its whole package) absent, or with "-BaseClient" a client module
# without its base class, then imports argv[1]. stdout tells whether the module stayed out of
# sys.modules and what the error's cause was; the traceback goes to stderr.
CHILD = textwrap.dedent("""
    import importlib, sys
    module, blocked = sys.argv[1], sys.argv[2].split(",")

    class Absent:
        def find_spec(self, name, path=None, target=None):
            if name in blocked or name.partition(".")[0] in blocked:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    if blocked == ["-BaseClient"]:
        import openai._base_client
        del openai._base_client.BaseClient
    else:
        sys.meta_path.insert(0, Absent())
    try:
        importlib.import_module(module)
    except ImportError as error:
        cause = error.__cause__
        print("loaded" if module in sys.modules else "not loaded")
        print(type(cause).__name__, getattr(cause, "name", None))
        raise
""")

LLM = "pip install 'velmora[llm]'"


@pytest.mark.parametrize("module, blocked, last_line, cause", [
    pytest.param(
        "tindra.utils.llm_url_patch", "openai",
        f"ModuleNotFoundError: openai is not installed; install it with `{LLM}`",
        "ModuleNotFoundError openai", id="library absent"),
    # The translator stand-in loads the patch before the client libraries.
    pytest.param(
        "tindra.translators.llm", "openai,httpx2",
        f"ModuleNotFoundError: openai is not installed; install it with `{LLM}`",
        "ModuleNotFoundError openai", id="extra absent, translator"),
    pytest.param(
        "tindra.utils.llm_url_patch", "httpx2",
        "ImportError: openai cannot be imported (No module named 'httpx2'); "
        f"install it with `{LLM}`",
        "ModuleNotFoundError httpx2", id="library's own dependency absent"),
    pytest.param(
        "tindra.utils.llm_url_patch", "-BaseClient",
        "ImportError: openai cannot be imported (cannot import name 'BaseClient' from "
        "'openai._base_client' (",
        "ImportError openai._base_client", id="base class absent"),
])
def test_loading_without_the_library_fails_naming_it_and_its_extra(module, blocked, last_line,
                                                                   cause):
    run = subprocess.run([sys.executable, "-c", CHILD, module, blocked], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 1, run.stderr
    assert run.stderr.rstrip().splitlines()[-1].startswith(last_line), run.stderr
    assert f"install it with `{LLM}`" in run.stderr.rstrip().splitlines()[-1]
    assert run.stdout.splitlines() == ["not loaded", cause], run.stderr


def test_switches_raise_the_import_error_and_keep_the_state(monkeypatch):
    from openai._base_client import BaseClient
    from tindra.utils import llm_url_patch

    assert llm_url_patch._patch_enabled is True
    patched = BaseClient._prepare_url
    # As Python's import system treats a module that may not be imported.
    monkeypatch.setitem(sys.modules, "openai._base_client", None)
    message = "openai cannot be imported (import of openai._base_client halted; None in " \
              f"sys.modules); install it with `{LLM}`"
    with pytest.raises(ImportError) as raised:
        llm_url_patch.disable_patch()
    assert str(raised.value) == message
    assert isinstance(raised.value.__cause__, ModuleNotFoundError)
    assert llm_url_patch._patch_enabled is True and BaseClient._prepare_url is patched

    monkeypatch.undo()
    llm_url_patch.disable_patch()
    monkeypatch.setitem(sys.modules, "openai._base_client", None)
    try:
        with pytest.raises(ImportError, match=r"install it with `pip install 'velmora\[llm\]'`"):
            llm_url_patch.enable_patch()
        assert llm_url_patch._patch_enabled is False and BaseClient._prepare_url is not patched
    finally:
        monkeypatch.undo()
        llm_url_patch.enable_patch()
    assert BaseClient._prepare_url is patched
