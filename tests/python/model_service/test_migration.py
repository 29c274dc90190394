"""Legacy layout migration: which files move where, once per root, the written records, and a
migration that fails midway putting the user's files back."""

import dataclasses
import json
import logging
import pathlib
import threading

import pytest

WHISPER_DIR = pathlib.Path("whisper-small") / "pywhispercpp-ggml"
VAD_DIR = pathlib.Path("silero-vad-v4") / "silero-onnx"


@pytest.fixture
def legacy_root(tmp_path):
    root = (tmp_path / "legacy").resolve()
    root.mkdir()
    return root


def test_both_legacy_models_migrate_once(ms, legacy_root, caplog):
    (legacy_root / "small.bin").write_bytes(b"small")
    (legacy_root / "ggml-small.bin").write_bytes(b"ggml")
    (legacy_root / "vad").mkdir()
    (legacy_root / "vad" / "silero_vad_v4.onnx").write_bytes(b"vad")
    caplog.set_level(logging.INFO, logger="velmora.engine")

    result = ms.migrate_legacy_model_layout(str(legacy_root))

    whisper_entry = legacy_root / WHISPER_DIR / "payload" / "ggml-small.bin"
    vad_entry = legacy_root / VAD_DIR / "payload" / "model.onnx"
    assert result == {"whisper-small/pywhispercpp-ggml": str(whisper_entry),
                      "silero-vad-v4/silero-onnx": str(vad_entry)}
    assert whisper_entry.read_bytes() == b"small" and vad_entry.read_bytes() == b"vad"
    assert not (legacy_root / "small.bin").exists()
    assert (legacy_root / "ggml-small.bin").read_bytes() == b"ggml"
    assert (legacy_root / "vad").is_dir() and not any((legacy_root / "vad").iterdir())
    assert [r.getMessage() for r in caplog.records] == [
        "已迁移旧模型到受管目录: whisper-small / pywhispercpp-ggml",
        "已迁移旧模型到受管目录: silero-vad-v4 / silero-onnx"]

    state_text = (legacy_root / WHISPER_DIR / "install_state.json").read_text(encoding="utf-8")
    record = json.loads(state_text)
    assert state_text == json.dumps(record, indent=2, ensure_ascii=False) + "\n"
    assert list(record) == ["model_id", "distribution_id", "installed_at", "source"]
    assert record["source"] == "velmora-legacy-migration"
    from quarlo_whisper.models.builtin_catalog import get_model_manifest
    assert (legacy_root / WHISPER_DIR / "quarlo_model.json").read_text(encoding="utf-8") == (
        get_model_manifest("whisper-small").to_json() + "\n")

    # The migrated copy is an ordinary managed install for the model store.
    from quarlo_whisper.models.installation import get_installed_model
    assert get_installed_model("silero-vad-v4", models_root=str(legacy_root)).entry_path == (
        vad_entry)

    # Once per root and process: a file that appears later stays where it is.
    (legacy_root / "small.bin").write_bytes(b"late")
    assert ms.migrate_legacy_model_layout(legacy_root) == {}
    assert (legacy_root / "small.bin").exists()


def test_a_failing_logger_does_not_fail_the_migration(ms, legacy_root, monkeypatch):
    class FailingLogger:
        def info(self, *args, **kwargs):
            raise RuntimeError("logger down")

    monkeypatch.setattr(ms, "logger", FailingLogger())
    (legacy_root / "small.bin").write_bytes(b"small")
    entry = legacy_root / WHISPER_DIR / "payload" / "ggml-small.bin"
    assert ms.migrate_legacy_model_layout(str(legacy_root)) == {
        "whisper-small/pywhispercpp-ggml": str(entry)}
    assert entry.read_bytes() == b"small"


def test_existing_managed_folder_keeps_the_legacy_file(ms, legacy_root):
    (legacy_root / "ggml-small.bin").write_bytes(b"ggml")
    (legacy_root / WHISPER_DIR).mkdir(parents=True)
    assert ms.migrate_legacy_model_layout(str(legacy_root)) == {}
    assert (legacy_root / "ggml-small.bin").exists()
    assert not any((legacy_root / WHISPER_DIR).iterdir())


def test_failed_migration_puts_the_users_files_back(ms, legacy_root, monkeypatch):
    import quarlo_whisper.models.builtin_catalog as catalog

    (legacy_root / "small.bin").write_bytes(b"precious")
    (legacy_root / "vad").mkdir()
    (legacy_root / "vad" / "silero_vad_v4.onnx").write_bytes(b"vad")
    real = catalog.get_model_manifest

    def demanding(model_id, **kw):
        """The whisper manifest asks for a file the legacy layout never had."""
        manifest = real(model_id, **kw)
        dist = manifest.distributions[0]
        runtime = dataclasses.replace(
            dist.runtime, required_files=dist.runtime.required_files + ("payload/extra.bin",))
        return dataclasses.replace(
            manifest, distributions=(dataclasses.replace(dist, runtime=runtime),)
            + manifest.distributions[1:])

    monkeypatch.setattr(catalog, "get_model_manifest", demanding)
    with pytest.raises(FileNotFoundError) as raised:
        ms.migrate_legacy_model_layout(str(legacy_root))
    assert str(raised.value) == (
        "迁移后缺少必需文件: " + str(legacy_root / WHISPER_DIR / "payload" / "extra.bin"))
    assert (legacy_root / "small.bin").read_bytes() == b"precious"
    assert not (legacy_root / WHISPER_DIR).exists()
    assert (legacy_root / "vad" / "silero_vad_v4.onnx").exists()  # never reached

    # The root was not recorded: the next pass migrates.
    monkeypatch.setattr(catalog, "get_model_manifest", real)
    assert set(ms.migrate_legacy_model_layout(str(legacy_root))) == {
        "whisper-small/pywhispercpp-ggml", "silero-vad-v4/silero-onnx"}


def test_first_passes_for_one_root_take_turns(ms, legacy_root, monkeypatch):
    import quarlo_whisper.models.builtin_catalog as catalog

    (legacy_root / "small.bin").write_bytes(b"small")
    real = catalog.get_model_manifest
    inside = threading.Event()
    release = threading.Event()

    def slow(model_id, **kw):
        inside.set()
        release.wait(10)
        return real(model_id, **kw)

    monkeypatch.setattr(catalog, "get_model_manifest", slow)
    results = {}  # by pass: the two may return in either order once the first lets go
    first = threading.Thread(target=lambda: results.__setitem__(
        "first", ms.migrate_legacy_model_layout(str(legacy_root))))
    first.start()
    assert inside.wait(10)
    second = threading.Thread(target=lambda: results.__setitem__(
        "second", ms.migrate_legacy_model_layout(str(legacy_root))))
    second.start()
    second.join(0.3)
    assert second.is_alive()  # waits for the first pass instead of seeing its half-built folder
    release.set()
    first.join(10)
    second.join(10)
    assert results == {"first": {"whisper-small/pywhispercpp-ggml":
                                 str(legacy_root / WHISPER_DIR / "payload" / "ggml-small.bin")},
                       "second": {}}


def test_migrated_install_is_recorded_by_the_install_flow(ms, legacy_root, vad_model):
    (legacy_root / "vad").mkdir()
    (legacy_root / "vad" / "silero_vad_v4.onnx").write_bytes(vad_model.read_bytes())
    # No repository is reachable: the migrated file is found by the library's ensure operation.
    path = ms.get_vad_model_path(str(legacy_root))
    assert path == legacy_root / VAD_DIR / "payload" / "model.onnx"
    assert ms.get_model_path("silero-vad-v4", models_root=str(legacy_root)) == str(path)
