#!/usr/bin/env python3
"""Prints the benchmark table (Markdown) from the results directory that run.sh fills.

  report.py RESULTS_DIR RUNS DISK_RUNS SLOW_RUNS FORMAIL_RUNS
"""
import json
import os
import sys

results = sys.argv[1]
runs, disk_runs, slow_runs, formail_runs = sys.argv[2:6]


def median(fs, tool):
    path = os.path.join(results, f"{fs}-{tool}.json")
    if not os.path.exists(path):
        return None
    return json.load(open(path))["results"][0]["median"]


def read(name):
    path = os.path.join(results, name)
    return open(path).read().strip() if os.path.exists(path) else ""


def files(fs):
    counts = {}
    for line in read(f"files-{fs}.txt").splitlines():
        tool, count = line.split()
        counts[tool] = int(count)
    return counts


def mib(kib_text):
    return f"{int(kib_text) / 1024:.1f} MiB" if kib_text else "-"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b is not None else "-"


def seconds(value):
    return f"{value:.3f}" if value is not None else "-"


def table(title, gateway, floor, tools):
    counts = files("tmpfs")
    print(f"### {title}\n")
    print("| program | files | tmpfs s | ÷ floor | gateway ÷ it | disk s | ÷ floor | gateway ÷ it | peak RSS |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for tool, label in tools:
        cells = [label, str(counts.get(tool, "-"))]
        for fs in ("tmpfs", "disk"):
            time = median(fs, tool)
            cells += [seconds(time), ratio(time, median(fs, floor)), ratio(median(fs, gateway), time)]
        cells.append(mib(read(f"rss-{tool}.txt")))
        print("| " + " | ".join(cells) + " |")
    print()


table("katopm: split a mailbox of 50,000 messages", "katopm", "split_floor", [
    ("katopm", "katopm"),
    ("split_floor", "floor (split_floor.c)"),
    ("git_mailsplit", "git mailsplit"),
    ("formail", "formail -s"),
    ("python_mailbox", "Python mailbox"),
])
table("pmtoka: convert 10,000 outgoing messages", "pmtoka", "convert_floor", [
    ("pmtoka", "pmtoka"),
    ("convert_floor", "floor (convert_floor.c)"),
])

print("### Peak resident memory against input size\n")
print("| run | input | files | peak RSS |")
print("|---|---:|---:|---:|")
for size in ("1m", "100m", "1g"):
    rss = read(f"rss-katopm-{size}.txt")
    if rss:
        megabytes = int(read(f"bytes-katopm-{size}.txt")) / 1e6
        print(f"| katopm | {megabytes:.0f} MB | {read(f'files-katopm-{size}.txt')} | {mib(rss)} |")
print(f"| pmtoka | 200 messages | 200 | {mib(read('rss-pmtoka-200.txt'))} |")
print(f"| pmtoka | 10,000 messages | 10000 | {mib(read('rss-pmtoka.txt'))} |")
print()

print("### Instructions per input byte (callgrind)\n")
print(read("instructions.txt"))
print()
print(f"Times: the median of {runs} runs on tmpfs ({slow_runs} for Python, {formail_runs} for formail) and of {disk_runs}")
print("on disk (2 for Python; formail: tmpfs only, unless asked for), each after the input tree is restored and flushed. \"÷ floor\": the program's time over its floor's. \"gateway ÷ it\": the")
print("gateway's time over the program's (below 1: the gateway is faster). Files: what each program")
print("wrote (git mailsplit and formail split only at \"From \" lines that look like mbox separators).")
