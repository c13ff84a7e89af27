#!/usr/bin/env python3
"""One table of a bench run: the figure lines of every program's output
(NAME.out) and the Google Benchmark results (NAME.json) in the folder given.

A figure line is tab-separated:
  figure, name, value, unit, anchor name, anchor value, ratio, goal
with "-" for a field that has no value."""

import json
import os
import sys


def figures(path, program):
    rows = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\r\n").split("\t")
            if parts[0] != "figure":
                continue
            parts = (parts[1:] + ["-"] * 7)[:7]
            rows.append([program] + [p if p != "" else "-" for p in parts])
    return rows


def number(v):
    if isinstance(v, float):
        return f"{v:.6g}"
    return str(v)


def benchmarks(path, program):
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        return [[program, "(results unreadable)", str(e), "-", "-", "-", "-", "-"]]
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") not in ("mean", "median"):
            continue
        name = b.get("name", "?")
        unit = b.get("time_unit", "ns")
        rows.append([program, name + " (real)", number(b.get("real_time", "-")), unit,
                     "-", "-", "-", "-"])
        if "items_per_second" in b:
            rows.append([program, name + " (items)", number(b["items_per_second"]), "1/s",
                         "-", "-", "-", "-"])
        if "bytes_per_second" in b:
            rows.append([program, name + " (bytes)", number(b["bytes_per_second"]), "B/s",
                         "-", "-", "-", "-"])
    return rows


def main():
    folder = sys.argv[1]
    rows = []
    for entry in sorted(os.listdir(folder)):
        program, ext = os.path.splitext(entry)
        if ext == ".out":
            rows += figures(os.path.join(folder, entry), program)
    for entry in sorted(os.listdir(folder)):
        program, ext = os.path.splitext(entry)
        if ext == ".json":
            rows += benchmarks(os.path.join(folder, entry), program)
    head = ["program", "figure", "value", "unit", "anchor", "anchor value", "ratio", "goal"]
    print()
    print("== figures of this run")
    if not rows:
        print("(no figures)")
        return
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
