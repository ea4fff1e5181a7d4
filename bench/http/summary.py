#!/usr/bin/env python3
"""Markdown tables from bench/http/run.sh's results: per figure the median of
the runs with the spread (min-max); ratios are taken run by run, ours over the
yardstick measured right after it, then their median and spread.

  summary.py RESULTS [ALLOCATIONS]
    RESULTS: lines of mode case connections server rps p99-ms MiB/s bad
    ALLOCATIONS: lines of path allocations-per-request, one a run
"""
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
modes = []
for line in open(sys.argv[1]):
    mode, case, conns, server, rps, p99, mib, bad = line.split("\t")
    if mode not in modes:
        modes.append(mode)
    runs[mode, case, int(conns), server].append(
        {"rps": float(rps or 0), "p99": float(p99 or 0), "mib": float(mib or 0), "bad": bad.strip() == "1"})


def spread(values, fmt, unit=""):
    return f"{fmt(statistics.median(values))}{unit} ({fmt(min(values))}-{fmt(max(values))})"


def krps(v):
    return f"{v / 1000:.0f}k" if v >= 10000 else f"{v / 1000:.1f}k"


def cell(rs, what):
    flag = " (errors!)" if any(r["bad"] for r in rs) else ""
    if what == "mib":
        return spread([r["mib"] for r in rs], lambda v: f"{v:.0f}", " MiB/s") + flag
    return (spread([r["rps"] for r in rs], krps, " rps") + ", p99 " +
            spread([r["p99"] for r in rs], lambda v: f"{v:.2f}", " ms") + flag)


def ratio(ours, theirs, what):
    key = "mib" if what == "mib" else "rps"
    return spread([a[key] / b[key] for a, b in zip(ours, theirs) if b[key]], lambda v: f"{v:.2f}")


tables = [
    ("health", "GET /api/health", "connections", ["per-core", "strands"], "rps"),
    ("file", "GET /app/app.js (1 KiB)", "connections", ["nginx"], "rps"),
    ("big", "GET /app/big.bin (64 MiB)", "connections", ["nginx"], "mib"),
]
names = {"per-core": "minimal per-core Beast", "strands": "minimal Beast, strands", "nginx": "nginx-light"}
for mode in modes:
    for case, title, unit, yardsticks, what in tables:
        conns = sorted({c for (m, k, c, _) in runs if m == mode and k == case})
        if not conns:
            continue
        head = [f"{title}, {mode}", "kompasswerft"]
        for i, y in enumerate(yardsticks):
            head += [names[y], "ratio"] if i == 0 else [names[y], "ratio to it"]
        print()
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for c in conns:
            ours = runs[mode, case, c, "kompasswerft"]
            row = [f"{c} {unit if c > 1 else unit[:-1]}", cell(ours, what)]
            for y in yardsticks:
                theirs = runs[mode, case, c, y]
                row += [cell(theirs, what), ratio(ours, theirs, what)]
            print("| " + " | ".join(row) + " |")

if len(sys.argv) > 2:
    per_path = defaultdict(list)
    for line in open(sys.argv[2]):
        path, n = line.split("\t")
        per_path[path].append(float(n))
    print()
    print("| allocations per request (malloc counter, 1 loop, 8 connections) | median (min-max) |")
    print("|---|---|")
    for path, values in per_path.items():
        print(f"| GET {path} | {spread(values, lambda v: f'{v:.1f}')} |")
