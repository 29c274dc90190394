"""Writes the catalog export of the built-in manifests to the path given as the only argument.

Run by the build with the build tree's import folder on PYTHONPATH. The speech-engine package
entry (and the audio loader it imports) is bypassed: only its models subpackage is needed, and
the build environment may lack the packages the entry imports.
"""

import pathlib
import sys
import types


def main(output):
    import importlib.util

    spec = importlib.util.find_spec("velmora_engine")
    tree = pathlib.Path(spec.origin).resolve().parent.parent
    package = types.ModuleType("quarlo_whisper")
    package.__path__ = [str(tree / "quarlo_whisper")]
    sys.modules["quarlo_whisper"] = package

    from quarlo_whisper.models import repo_publisher

    target = pathlib.Path(output)
    target.parent.mkdir(parents=True, exist_ok=True)
    repo_publisher._write_json(target, repo_publisher.export_model_catalog())


if __name__ == "__main__":
    main(sys.argv[1])
