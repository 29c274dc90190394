"""Stand-in for the host application's engine facade ``VelmoraEngine``: its re-transcription
loads a saved task's recording, runs it through faster-whisper with the Silero VAD on the
installed model named by (model_id, distribution) and rewrites the task's ``session.json``."""

import datetime
import os
import pathlib

from velmora_gui.core.task_manager import TaskManager

# Where installed models and the VAD model are found (the host sets these).
MODELS_ROOT_ENV = "VELMORA_MODELS_ROOT"
VAD_MODEL_ENV = "VELMORA_VAD_MODEL"


def _now_iso():
    return datetime.datetime.now().isoformat()


class VelmoraEngine:
    def __init__(self, output_dir):
        self.output_dir = str(output_dir)
        self.tasks = TaskManager(output_dir)

    def retranscribe(self, *, task_id, translate, translator_type, progress_callback, model_id,
                     distribution, engine, **translator_settings):
        session = self.tasks.load_task(task_id)  # FileNotFoundError when the task is gone
        audio = session.get("audio_file") or ""
        recording = os.path.join(self.output_dir, task_id, audio)
        if not audio or not os.path.isfile(recording):
            raise FileNotFoundError(f"no recording for task {task_id}")
        if engine != "faster-whisper":
            raise RuntimeError(f"engine not supported here: {engine}")
        model_dir = pathlib.Path(os.environ.get(MODELS_ROOT_ENV, "")) / model_id / distribution
        if not (model_dir / "model.bin").is_file():
            raise RuntimeError(f"model not installed: {model_id} / {distribution}")
        from quarlo_whisper.engines.fasterwhisper_backend import FasterwhisperBackend

        progress_callback("loading_model", (0, 1))
        backend = FasterwhisperBackend(runtime_files={"model_dir": str(model_dir)}, device="cpu",
                                       compute_type="int8", cpu_threads=2)
        backend.load()
        progress_callback("transcribing", (0, 1))
        result = backend.transcribe(
            recording, beam_size=1, vad_filter=True, vad_model=os.environ.get(VAD_MODEL_ENV),
            progress_callback=lambda done, total: progress_callback("transcribing", (done, total)))
        results = [{"start": s.start, "end": s.end, "text": s.text.strip()}
                   for s in result.segments]
        if translate:
            raise RuntimeError("translation is not available in this engine")
        session["realtime_results"] = results
        session["result_count"] = len(results)
        session["retranscribe_status"] = {
            "model_id": model_id, "distribution": distribution, "engine": engine,
            "completed_at": _now_iso()}
        self.tasks.save_task(session)
        progress_callback("finished", (1, 1))
