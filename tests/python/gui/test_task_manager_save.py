"""The host's task store (the TaskManager stand-in) when a save fails part-way: no temporary file
is left, and the task folder goes only when that save made it and nothing else is in it."""

import os
import textwrap

import pytest

import children

# A save in a child that may write no file beyond 1 KiB (as after `ulimit -f 1`; Python ignores
# SIGXFSZ, so the write fails with EFBIG).
FAILING_SAVE = textwrap.dedent("""
    import resource, sys
    from velmora_gui.core.task_manager import TaskManager
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
    try:
        TaskManager(sys.argv[1]).save_task({"task_id": "t1", "text": "x" * 8192})
    except OSError as error:
        print(error.strerror)
""")


@pytest.mark.parametrize("before, after", [
    (None, None),                        # made by the save: removed
    ([], []),                            # there before, empty: kept
    (["notes.txt"], ["notes.txt"]),      # there before, holding a file: kept as it was
])
def test_a_failed_save_leaves_the_task_folder_as_it_found_it(tmp_path, before, after):
    output = tmp_path / "output"
    output.mkdir()
    folder = output / "t1"
    if before is not None:
        folder.mkdir()
        for name in before:
            (folder / name).write_text("kept\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
        if entry))
    result = children.run_python("-c", FAILING_SAVE, output, env=env, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "File too large"
    if after is None:
        assert list(output.iterdir()) == []
    else:
        assert sorted(p.name for p in folder.iterdir()) == after
        assert all((folder / name).read_text() == "kept\n" for name in after)
