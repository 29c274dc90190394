"""Stand-in for the host application's task manager: owns the task directories under the
output directory and their ``session.json`` files."""

import contextlib
import json
import os
import shutil
import tempfile


class TaskManager:
    def __init__(self, output_dir):
        self.output_dir = str(output_dir)

    def _session_path(self, task_id):
        return os.path.join(self.output_dir, task_id, "session.json")

    def load_task(self, task_id):
        """The task's session map (a fresh dict); FileNotFoundError when the task is gone."""
        with open(self._session_path(task_id), encoding="utf-8") as f:
            return json.load(f)

    def save_task(self, session):
        """Writes ``session`` as its task's session.json (the folder is created); a write that
        fails leaves no temporary file behind, nor the task folder when this call made it and
        nothing else has been put in it since."""
        folder = os.path.join(self.output_dir, session["task_id"])
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        try:
            os.mkdir(folder)
            made = True
        except FileExistsError:
            if not os.path.isdir(folder):
                raise
            made = False
        try:
            fd, tmp = tempfile.mkstemp(dir=folder, suffix=".tmp")
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    json.dump(session, f, ensure_ascii=False, indent=2)
                os.replace(tmp, os.path.join(folder, "session.json"))
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
                raise
        except BaseException:
            if made:
                with contextlib.suppress(OSError):  # rmdir keeps a folder that holds anything
                    os.rmdir(folder)
            raise
        return os.path.join(folder, "session.json")

    def delete_task(self, task_id):
        """Removes the task directory; True when it existed."""
        folder = os.path.join(self.output_dir, task_id)
        if not os.path.isdir(folder):
            return False
        shutil.rmtree(folder)
        return True

    def set_task_description(self, task_id, description):
        session = self.load_task(task_id)
        session["description"] = description
        self.save_task(session)
