"""Benchmarks of the configuration store, each side against the anchor a user would pick.

  PYTHONPATH=build/python python bench/paths_bench.py [--workdir DIR] [--rounds N]

A configuration of realistic shape (40 task templates, 20 themes, 10 translator templates,
proxy and subtitle settings; about 20 KB of TOML) is
1. loaded with `load_config` against Python's `tomllib.loads` of the same file,
2. saved with `save_config` against the like-for-like Python save: the same document through
   `tomli_w.dumps` written to a temporary file in the same folder, fsync, rename over the old
   file and fsync of the folder,
3. read and written by dotted key (`cfg["task.template.<id>.name"]`, `cfg[...] = ...`), which
   has no anchor and is reported alone.
Sides alternate in paired rounds after a warm-up (bench/paired.py); the median ratio and its
spread are reported.
"""

import argparse
import os
import pathlib
import statistics
import tempfile
import time
import tomllib

import tomli_w

from paired import compare
from velmora_gui.settings_store import TomlConfigManager


def python_atomic_save(document, path):
    text = tomli_w.dumps(document)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def per_call(fn, inner, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - start) / inner)
    return statistics.median(times)


def sample_config():
    return {
        "translator": {"deepl": {"api_key": "x" * 39}},
        "proxy": {"enabled": False, "host": "127.0.0.1", "port": 7890},
        "subtitle": {
            "current": {"theme": "t3", "font_size": 24, "opacity": 0.85, "frameless": True},
            "theme": {f"t{i}": {"name": f"主题 {i}", "font": "Noto Sans CJK SC", "size": 20 + i,
                                "color": "#ffffff", "shadow": [1, 1, 2], "opacity": 0.9}
                      for i in range(20)},
        },
        "translate": {"template": {f"llm{i}": {"name": f"LLM {i}", "base_url": "https://x/v1",
                                               "model": "gpt-4o-mini", "api_key": "k" * 40,
                                               "temperature": 0.3, "prompt": "翻译" * 40}
                                   for i in range(10)}},
        "task": {"template": {f"task_{i:04d}": {"name": f"任务模板 {i}", "model_id": "whisper-small",
                                                 "engine": "pywhispercpp", "language": "auto",
                                                 "vad": {"enabled": True, "threshold": 0.5},
                                                 "translate": {"enabled": i % 2 == 0,
                                                               "target": "zh-CN"}}
                              for i in range(40)}},
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", type=pathlib.Path, default=None)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.workdir) as tmp:
        cfg = TomlConfigManager(tmp)
        document = sample_config()
        cfg.load_config(document)
        path = pathlib.Path(cfg.config_path)
        text = path.read_text(encoding="utf-8")
        print(f"document: {len(text.encode())} bytes")

        compare(cfg.load_config, lambda: tomllib.loads(path.read_text(encoding="utf-8")),
                args.rounds, inner=20).report("load_config", "tomllib")

        plain = pathlib.Path(tmp) / "python" / "config.toml"
        plain.parent.mkdir()
        compare(cfg.save_config, lambda: python_atomic_save(document, plain),
                args.rounds, inner=5).report("save_config", "tomli_w+fsync+rename")

        read = per_call(lambda: cfg["task.template.task_0039.translate.target"], 10000,
                        args.rounds)
        write = per_call(lambda: cfg.__setitem__("subtitle.current.font_size", 30), 10000,
                         args.rounds)
        print(f"dotted read {read * 1e6:.3f} us, dotted write {write * 1e6:.3f} us (medians)")


if __name__ == "__main__":
    main()
