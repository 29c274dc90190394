#!/usr/bin/env python3
"""Task index: full rebuild and paged text queries.

Rebuild: N generated task folders (default 10,000), each with a session.json of 200 results
as the host writes it. Compares
- ours: HistoryIndex.rebuild() on a fresh database (C++: JSON parse, normalise, one connection
  and one committed upsert per task, as the store's rules say), in a child process whose peak
  RSS is read from the kernel;
- anchor: a Python loop that json.load()s each file, builds the same row and upserts it on its
  own sqlite3 connection with a commit (the same rows in the end). The anchor runs twice: with
  the library's default settings, and with the settings our store uses (WAL,
  synchronous=NORMAL), so the figure separates the parsing cost from the cost of waiting for the
  disk.
Peak memory is reported for rebuilds of N/10 and N tasks (flat means about equal).

Query: an index of 100,000 tasks; query_tasks with a text search and a page deep in the list,
median over repeated calls, against the rebuild time of 1,000 tasks measured in the same run
(median of three rebuilds).
The query plans of the count and page statements (the store's own texts) are printed.

Run after a build:  PYTHONPATH=build/python .venv/bin/python bench/history_bench.py [--tasks N]
(--query-only: the query figure alone, without the large rebuild and its Python anchor;
 --search TEXT: another search text, for example one without matches, which walks the whole
 created_at index in the page statement)
"""

import argparse
import json
import os
import pathlib
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

COLUMNS = ["task_id", "description", "created_at", "ended_at", "duration", "status",
           "result_count", "audio_source", "source_lang", "target_lang", "model_id",
           "distribution", "engine", "keep_audio", "has_audio", "retranscribe_completed_at",
           "updated_at"]
UPSERT = ("INSERT INTO tasks (" + ", ".join(COLUMNS) + ") VALUES ("
          + ", ".join(":" + c for c in COLUMNS) + ")\nON CONFLICT(task_id) DO UPDATE SET\n"
          + ",\n".join(f"{c} = excluded.{c}" for c in COLUMNS[1:]))


def make_tasks(out, count, results=200):
    out.mkdir(parents=True, exist_ok=True)
    rows = [{"index": i, "start": i * 2.5, "end": i * 2.5 + 2.0,
             "text": f"This is sentence {i} of the meeting about the quarterly plan.",
             "translation": f"这是关于季度计划会议的第 {i} 句。", "language": "en"}
            for i in range(results)]
    for n in range(count):
        task_id = f"task_{n:06d}"
        session = {
            "task_id": task_id, "description": f"Meeting {n}" if n % 3 else "",
            "created_at": f"2026-{1 + n % 12:02d}-{1 + n % 28:02d}T10:{n % 60:02d}:00.123456",
            "ended_at": "2026-01-01T11:00:00", "duration": 1800.5, "status": "completed",
            "config": {"audio_source": "microphone" if n % 2 else "loopback",
                       "source_lang": "en", "target_lang": "zh", "model_id": "whisper-tiny-en",
                       "distribution": "ct2", "engine": "faster-whisper", "keep_audio": True},
            "audio_file": "recording.wav", "sample_rate": 16000, "chunk_count": 3600,
            "vad_segment_count": results, "result_count": results, "realtime_results": rows,
        }
        folder = out / task_id
        folder.mkdir(exist_ok=True)
        (folder / "session.json").write_text(json.dumps(session, ensure_ascii=False), "utf-8")


def python_row(data, fallback):
    config = data.get("config") or {}
    retr = data.get("retranscribe_status") or data.get("retranscribeStatus") or {}
    return {
        "task_id": str(data.get("task_id") or data.get("taskId") or fallback),
        "description": str(data.get("description") or ""),
        "created_at": str(data.get("created_at") or data.get("createdAt") or ""),
        "ended_at": str(data.get("ended_at") or data.get("endedAt") or ""),
        "duration": float(data.get("duration") or 0), "status": str(data.get("status") or "unknown"),
        "result_count": int(data.get("result_count") or data.get("resultCount") or 0),
        **{k: str(config.get(k) or "") for k in ("audio_source", "source_lang", "target_lang",
                                                  "model_id", "distribution", "engine")},
        "keep_audio": 1 if config.get("keep_audio") else 0,
        "has_audio": 1 if (data.get("audio_file") or data.get("audioFile")) else 0,
        "retranscribe_completed_at": str(retr.get("completed_at") or ""),
        "updated_at": time.strftime("%Y-%m-%dT%H:%M:%S"),
    }


def python_rebuild(db, out, wal):
    from velmora_gui.core.history_index import HistoryIndex
    HistoryIndex(db, out / "__none__").rebuild()  # the same schema, nothing indexed
    if not wal:
        con = sqlite3.connect(db)
        con.execute("PRAGMA journal_mode = DELETE")
        con.close()
    start = time.perf_counter()
    for entry in os.scandir(out):
        path = os.path.join(entry.path, "session.json")
        if not entry.is_dir() or not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            row = python_row(json.load(f), entry.name)
        con = sqlite3.connect(db)
        if wal:
            con.execute("PRAGMA synchronous = NORMAL")
        con.execute(UPSERT, row)
        con.commit()
        con.close()
    return time.perf_counter() - start


def ours_rebuild_child(db, out):
    """Runs a rebuild in a child process; returns (seconds, peak RSS in MiB)."""
    code = ("import sys, time, resource\n"
            "from velmora_gui.core.history_index import HistoryIndex\n"
            "h = HistoryIndex(sys.argv[1], sys.argv[2])\n"
            "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "t = time.perf_counter(); h.rebuild(); t = time.perf_counter() - t\n"
            "print(t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, base / 1024)\n")
    got = subprocess.run([sys.executable, "-c", code, str(db), str(out)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(got[0]), float(got[1]), float(got[2])


def fill_index(db, count):
    from velmora_gui.core.history_index import HistoryIndex
    index = HistoryIndex(db, pathlib.Path(db).parent / "empty_output")
    index.ensure_initialized()
    con = sqlite3.connect(db)
    rows = []
    for n in range(count):
        rows.append({"task_id": f"task_{n:06d}", "description": f"Meeting {n} about plan {n % 97}",
                     "created_at": f"2026-{1 + n % 12:02d}-{1 + n % 28:02d}T10:{n % 60:02d}:00",
                     "ended_at": "", "duration": 60.0, "status": "completed", "result_count": 200,
                     "audio_source": "microphone" if n % 2 else "loopback", "source_lang": "en",
                     "target_lang": "zh", "model_id": "m", "distribution": "d", "engine": "e",
                     "keep_audio": 1, "has_audio": 1, "retranscribe_completed_at": "",
                     "updated_at": ""})
    con.executemany(UPSERT, rows)
    con.commit()
    con.close()
    return index


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=10_000)
    parser.add_argument("--index-size", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=21)
    parser.add_argument("--query-only", action="store_true")
    parser.add_argument("--search", default="plan 42")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="history-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        small, big = tmp / "small", tmp / "big"
        if not args.query_only:
            compare_rebuilds(args, tmp, small, big)
        query_figure(args, tmp)


def compare_rebuilds(args, tmp, small, big):
    t = time.perf_counter()
    make_tasks(small, args.tasks // 10)
    make_tasks(big, args.tasks)
    print(f"generated {args.tasks // 10} + {args.tasks} task folders "
          f"in {time.perf_counter() - t:.1f} s")

    ours_small, peak_small, base_small = ours_rebuild_child(tmp / "s.db", small)
    ours, peak_big, base_big = ours_rebuild_child(tmp / "b.db", big)
    anchor_default = python_rebuild(tmp / "p1.db", big, wal=False)
    anchor_wal = python_rebuild(tmp / "p2.db", big, wal=True)
    c1 = sqlite3.connect(tmp / "b.db")
    c2 = sqlite3.connect(tmp / "p1.db")
    strip = "SELECT " + ", ".join(COLUMNS[:-1]) + " FROM tasks ORDER BY task_id"
    same = c1.execute(strip).fetchall() == c2.execute(strip).fetchall()
    print(f"rebuild of {args.tasks} tasks: ours {ours:.2f} s; python+sqlite3 "
          f"{anchor_default:.2f} s (default journal, x{anchor_default / ours:.1f}), "
          f"{anchor_wal:.2f} s (our settings, x{anchor_wal / ours:.1f}); same rows: {same}")
    print(f"peak RSS of the rebuild process: {peak_small:.0f} MiB for {args.tasks // 10} "
          f"tasks, {peak_big:.0f} MiB for {args.tasks} (after import: {base_small:.0f} / "
          f"{base_big:.0f} MiB)")


def query_figure(args, tmp):
    thousand = tmp / "thousand"
    make_tasks(thousand, 1000)
    # The rebuild waits on disk flushes, whose cost swings with the machine's other I/O: the
    # median of three fresh rebuilds, so one slow sample does not flatter the ratio.
    rebuilds = [ours_rebuild_child(tmp / f"k{n}.db", thousand)[0] for n in range(3)]
    rebuild_1000 = statistics.median(rebuilds)
    index = fill_index(tmp / "q.db", args.index_size)
    times = []
    for _ in range(args.queries):
        t = time.perf_counter()
        page = index.query_tasks("all", "all", args.search, 7, 20)
        times.append(time.perf_counter() - t)
    median = statistics.median(times)
    print(f"query over {args.index_size} tasks (search {args.search!r}, page 7 of "
          f"{page['totalPages']}, {page['total']} matches): median {median * 1000:.2f} ms; "
          f"rebuild of 1000 tasks {rebuild_1000 * 1000:.0f} ms (median of "
          f"{', '.join(f'{r * 1000:.0f}' for r in rebuilds)}); ratio 1/{rebuild_1000 / median:.0f}")
    con = sqlite3.connect(tmp / "q.db")
    where = " WHERE (description LIKE ? ESCAPE '\\' OR task_id LIKE ? ESCAPE '\\')"
    page_sql = ("SELECT " + ", ".join(COLUMNS) + "\nFROM tasks" + where
                + "\nORDER BY created_at DESC\nLIMIT ? OFFSET ?")
    for label, sql, params in [
            ("count", "SELECT COUNT(*) FROM tasks" + where, ["%x%", "%x%"]),
            ("page", page_sql, ["%x%", "%x%", 20, 120])]:
        plan = [r[3] for r in con.execute("EXPLAIN QUERY PLAN " + sql, params)]
        print(f"plan of the {label} statement: {'; '.join(plan)}")


if __name__ == "__main__":
    main()
