#!/usr/bin/env python3
"""Task index: full rebuild and paged text queries.

Rebuild: N generated task folders (default 10,000), each with a session.json of 200 results
as the host writes it (about 40 KB). In paired rounds that alternate which side goes first
(each side on a fresh database):
- ours: HistoryIndex.rebuild() (C++: JSON parse, normalise, one connection and one committed
  upsert per task, as the store's rules say);
- anchor: a Python loop that json.load()s each file, builds the same row and upserts it on its
  own sqlite3 connection with a commit, with the library's default options: what a host would
  write. The rows of both must be the same in the end (compared with updated_at aside);
- second anchor, for orientation: the same loop in write-ahead-log mode with synchronous=NORMAL
  and one idle connection held open for the whole loop, so that closing a task's connection
  does not checkpoint the log (which would flush the disk four times per task). No commit
  waits for the disk then: what is left is parsing and SQLite's own work.
Ratios are anchor time over ours (above 1: ours is faster): the median over the rounds with the
lowest and highest round. Peak memory of the rebuild is read in child processes for N/10 and N
tasks (flat means about equal). The cost of one fdatasync on the benchmark's file system is
measured first, since the anchor's time is mostly waiting for it.

Query: an index of 100,000 tasks; query_tasks with a text search and a page deep in the list
(through the Python binding, summaries included), against SQLite's bare
"SELECT count(*) FROM tasks WHERE description LIKE ? OR task_id LIKE ?" on a warm connection,
in paired rounds; once with a search that matches, once with one that matches nothing. The
query plans of the store's count and page statements are printed.

Run after a build:  PYTHONPATH=build/python .venv/bin/python bench/history_bench.py [--tasks N]
(--rounds R: paired rebuild rounds; --query-only: the query figures alone)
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

from paired import compare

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


def python_rebuild(db, out, keep_log):
    """The anchor loop on a fresh database; returns its seconds. keep_log: write-ahead log,
    synchronous=NORMAL and an idle connection held open (the second anchor)."""
    from velmora_gui.core.history_index import HistoryIndex
    HistoryIndex(db, out / "__none__").rebuild()  # the same schema, nothing indexed
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode = " + ("WAL" if keep_log else "DELETE"))
    if keep_log:
        con.execute("SELECT count(*) FROM sqlite_master").fetchall()
    else:
        con.close()
    start = time.perf_counter()
    for entry in os.scandir(out):
        path = os.path.join(entry.path, "session.json")
        if not entry.is_dir() or not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            row = python_row(json.load(f), entry.name)
        task = sqlite3.connect(db)
        if keep_log:
            task.execute("PRAGMA synchronous = NORMAL")
        task.execute(UPSERT, row)
        task.commit()
        task.close()
    if keep_log:
        con.close()
    return time.perf_counter() - start


def ours_rebuild(db, out):
    from velmora_gui.core.history_index import HistoryIndex
    index = HistoryIndex(db, out)
    start = time.perf_counter()
    index.rebuild()
    return time.perf_counter() - start


def fdatasync_cost(folder, count=50):
    """Median seconds of one 4 KiB write and fdatasync in `folder`, and the spread."""
    path = folder / "fsync-probe"
    times = []
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for n in range(count):
            os.pwrite(fd, os.urandom(4096), 4096 * (n % 16))
            start = time.perf_counter()
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        path.unlink()
    return statistics.median(times), min(times), max(times)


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
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--index-size", type=int, default=100_000)
    parser.add_argument("--query-rounds", type=int, default=11)
    parser.add_argument("--query-only", action="store_true")
    parser.add_argument("--search", default="plan 42")
    parser.add_argument("--no-match", default="budget review")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="history-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        median, low, high = fdatasync_cost(tmp)
        print(f"fdatasync of 4 KiB here: median {median * 1e3:.2f} ms "
              f"(spread {low * 1e3:.2f}-{high * 1e3:.2f} ms)")
        if not args.query_only:
            compare_rebuilds(args, tmp)
        query_figures(args, tmp)


def same_rows(db_a, db_b):
    strip = "SELECT " + ", ".join(COLUMNS[:-1]) + " FROM tasks ORDER BY task_id"
    a, b = sqlite3.connect(db_a), sqlite3.connect(db_b)
    try:
        return a.execute(strip).fetchall() == b.execute(strip).fetchall()
    finally:
        a.close()
        b.close()


def report(label, ours, anchor, name):
    ratios = [a / o for o, a in zip(ours, anchor)]
    print(f"{label}: ours {statistics.median(ours):.2f} s, {name} "
          f"{statistics.median(anchor):.2f} s (medians); {name} / ours "
          f"x{statistics.median(ratios):.2f} (spread x{min(ratios):.2f}-x{max(ratios):.2f}, "
          f"{len(ratios)} rounds)")


def compare_rebuilds(args, tmp):
    small, big = tmp / "small", tmp / "big"
    t = time.perf_counter()
    make_tasks(small, args.tasks // 10)
    make_tasks(big, args.tasks)
    print(f"generated {args.tasks // 10} + {args.tasks} task folders "
          f"in {time.perf_counter() - t:.1f} s")

    _, peak_small, base_small = ours_rebuild_child(tmp / "s.db", small)
    _, peak_big, base_big = ours_rebuild_child(tmp / "b.db", big)
    print(f"peak RSS of the rebuild process: {peak_small:.0f} MiB for {args.tasks // 10} "
          f"tasks, {peak_big:.0f} MiB for {args.tasks} (after import: {base_small:.0f} / "
          f"{base_big:.0f} MiB)")

    ours, plain, kept = [], [], []
    same = True
    for r in range(args.rounds):
        sides = [lambda: ours.append(ours_rebuild(tmp / f"o{r}.db", big)),
                 lambda: plain.append(python_rebuild(tmp / f"p{r}.db", big, keep_log=False)),
                 lambda: kept.append(python_rebuild(tmp / f"k{r}.db", big, keep_log=True))]
        for side in sides if r % 2 == 0 else reversed(sides):
            side()
        same = same and same_rows(tmp / f"o{r}.db", tmp / f"p{r}.db")
        same = same and same_rows(tmp / f"o{r}.db", tmp / f"k{r}.db")
        for prefix in "opk":
            for suffix in ("", "-wal", "-shm"):
                pathlib.Path(f"{tmp / f'{prefix}{r}.db'}{suffix}").unlink(missing_ok=True)
    report(f"rebuild of {args.tasks} tasks", ours, plain, "python+sqlite3 (default options)")
    report(f"rebuild of {args.tasks} tasks", ours, kept, "python+sqlite3 (log kept, no flushes)")
    print(f"same rows as both loops in every round: {same}")


def query_figures(args, tmp):
    index = fill_index(tmp / "q.db", args.index_size)
    con = sqlite3.connect(tmp / "q.db")
    bare = "SELECT count(*) FROM tasks WHERE description LIKE ? OR task_id LIKE ?"
    for search in (args.search, args.no_match):
        pattern = [f"%{search}%"] * 2
        con.execute(bare, pattern).fetchall()  # warm: pages cached, statement prepared
        page = index.query_tasks("all", "all", search, 7, 20)
        result = compare(lambda: index.query_tasks("all", "all", search, 7, 20),
                                lambda: con.execute(bare, pattern).fetchall(),
                                rounds=args.query_rounds, inner=3)
        result.report(f"query over {args.index_size} tasks, search {search!r} (page "
                      f"{page['page']} of {page['totalPages']}, {page['total']} matches)",
                      "bare count")
    where = " WHERE (description LIKE ? ESCAPE '\\' OR task_id LIKE ? ESCAPE '\\')"
    page_sql = ("SELECT " + ", ".join(COLUMNS) + "\nFROM tasks" + where
                + "\nORDER BY created_at DESC\nLIMIT ? OFFSET ?")
    for label, sql, params in [
            ("count", "SELECT COUNT(*) FROM tasks" + where, ["%x%", "%x%"]),
            ("page", page_sql, ["%x%", "%x%", 20, 120])]:
        plan = [r[3] for r in con.execute("EXPLAIN QUERY PLAN " + sql, params)]
        print(f"plan of the {label} statement: {'; '.join(plan)}")
    con.close()


if __name__ == "__main__":
    main()
