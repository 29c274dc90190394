"""Benchmarks of the configuration store.

  PYTHONPATH=build/python python bench/paths_bench.py [--workdir DIR] [--repeat N]

A configuration of realistic shape (40 task templates, 20 themes, 10 translator templates,
proxy and subtitle settings; about 20 KB of TOML) is
1. loaded with `load_config` against Python's `tomllib.loads` of the same file,
2. saved with `save_config` (temporary file, fsync, rename) against a plain
   `open(...).write()` of a document of the same size,
3. read and written by dotted key (`cfg["task.template.<id>.name"]`, `cfg[...] = ...`).
The best of N runs is reported.
"""

import argparse
import pathlib
import tempfile
import time
import tomllib

from velmora_gui.settings_store import TomlConfigManager


def best_of(repeat, fn, inner=1):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - start) / inner)
    return min(times)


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
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.workdir) as tmp:
        cfg = TomlConfigManager(tmp)
        cfg.load_config(sample_config())
        path = pathlib.Path(cfg.config_path)
        text = path.read_text(encoding="utf-8")
        print(f"document: {len(text.encode())} bytes")

        load = best_of(args.repeat, cfg.load_config, inner=20)
        py_load = best_of(args.repeat, lambda: tomllib.loads(path.read_text(encoding="utf-8")),
                          inner=20)
        print(f"load_config      {load * 1e3:8.3f} ms   tomllib.loads {py_load * 1e3:8.3f} ms")

        plain = pathlib.Path(tmp) / "plain.toml"
        save = best_of(args.repeat, cfg.save_config, inner=5)
        py_save = best_of(args.repeat, lambda: plain.write_text(text, encoding="utf-8"), inner=5)
        print(f"save_config      {save * 1e3:8.3f} ms   plain write   {py_save * 1e3:8.3f} ms"
              "  (save adds fsync and rename)")

        read = best_of(args.repeat, lambda: cfg["task.template.task_0039.translate.target"],
                       inner=10000)
        write = best_of(args.repeat, lambda: cfg.__setitem__("subtitle.current.font_size", 30),
                        inner=10000)
        print(f"dotted read      {read * 1e6:8.3f} us   dotted write  {write * 1e6:8.3f} us")


if __name__ == "__main__":
    main()
