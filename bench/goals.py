#!/usr/bin/env python3
"""Measures the gateways side by side against git mailsplit, the floor and a baseline build, on a
tmpfs and on a disk file system, and the growth of time and memory with the number of messages.
Started by goals.sh, which builds the programs and makes the inputs; prints one Markdown report.

  goals.py SETTINGS.json

Every figure of a table comes from runs interleaved round by round (each program once, then each
program again), so that a change in the machine's load falls on all of them alike. Each run is
started without a shell and without a terminal, after its directory has been restored (and, on the
disk, flushed), under peak_rss, which reports the peak resident memory; wall time is measured
around it, user and system time come from wait4 (they include the program's own children).
"""

import json
import os
import shlex
import statistics
import subprocess
import sys
import time

settings = json.load(open(sys.argv[1]))
results = settings["results"]
inputs = settings["inputs"]
peak_rss = settings["peak_rss"]
programs = settings["programs"]  # katopm, pmtoka, base_katopm, base_pmtoka, convert_floor
mib_goal = 4 * 1024  # KiB


def say(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def shell(command):
    subprocess.run(["bash", "-c", command], check=True)


def count_entries(path, suffix=""):
    """The entries of `path` whose names end in `suffix` (in any case), hidden ones left out: a
    katopm run that keeps part of the mailbox leaves its progress record beside the new mail."""
    try:
        return sum(1 for entry in os.scandir(path)
                   if not entry.name.startswith(".") and entry.name.lower().endswith(suffix))
    except FileNotFoundError:
        return 0


class case:
    """One program on one file system: how to restore its directory, how to start it, and how to
    count what it wrote."""

    def __init__(self, name, label, prepare, cwd, argv, env=None, statuses=(0,), count=None,
                 keep=True):
        self.name, self.label, self.prepare, self.cwd, self.argv = name, label, prepare, cwd, argv
        self.env = env or {}
        self.statuses = statuses
        self.count = count  # () -> files written, taken after each run
        self.keep = keep  # False: the directory goes after each run (the large growth runs)
        self.runs = []


def steal_seconds():
    """CPU time the host gave to others while this machine's processors wanted it (all of them)."""
    try:
        fields = open("/proc/stat").readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def run_once(c):
    shell(c.prepare)
    rss_file = os.path.join(results, "peak.txt")
    err_path = os.path.join(results, c.name + ".err")
    env = dict(os.environ, PEAK_RSS_FILE=rss_file, **c.env)
    with open(err_path, "wb") as err:
        steal_before = steal_seconds()
        start = time.perf_counter()
        child = subprocess.Popen([peak_rss] + c.argv, cwd=c.cwd, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        _, wait_status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        steal = steal_seconds() - steal_before
    child.returncode = status = os.waitstatus_to_exitcode(wait_status)
    if status not in c.statuses:
        tail = open(err_path, errors="replace").read()[-2000:]
        sys.exit(f"bench: {c.label} ({c.name}) ended with status {status}:\n{tail}")
    run = {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "status": status, "steal": steal,
           "rss": int(open(rss_file).read().split()[1])}
    if c.count:
        run["files"] = c.count()
    if not c.keep:
        shell(f"rm -rf {shlex.quote(c.cwd)}")
    c.runs.append(run)


def measure(cases, rounds, title, warmup=0):
    for _ in range(warmup):
        say(f"{title}: warm-up round (not counted)")
        for c in cases:
            run_once(c)
            c.runs.clear()
    for number in range(1, rounds + 1):
        say(f"{title}: round {number} of {rounds}")
        for c in cases:
            run_once(c)
    for c in cases:
        json.dump({"label": c.label, "runs": c.runs}, open(os.path.join(results, c.name + ".json"), "w"))


def median(c, what="wall"):
    return statistics.median(run[what] for run in c.runs) if c and c.runs else None


def peak(c):
    return max(run["rss"] for run in c.runs) if c and c.runs else None


def same_tree(a, b):
    return subprocess.run(["diff", "-r", a, b], stdout=subprocess.DEVNULL).returncode == 0


# The cases of the side-by-side comparison on the file system of `root`.
def comparison_cases(fs, root):
    d = root + "/run"
    sync = f"sync -f {d}"
    mailbox = f"{inputs}/mailbox-50000.txt"
    outgoing = f"{inputs}/outgoing-10000"
    shell(f"rm -rf {d} && mkdir -p {d} && cp {mailbox} {d}/mailbox.txt && {sync}")
    cases = []

    def katopm(name, label, program):
        k = f"{d}/{name}"
        cases.append(case(f"{fs}-{name}", label,
                          f"rm -rf {k} && mkdir -p {k}/C/SPOOL/MAIL {k}/PMAIL/USER && "
                          f"cp {mailbox} {k}/C/SPOOL/MAIL/USER.TXT && {sync}",
                          k, [program, "USER"], {"KA9Q": "C/SPOOL/MQUEUE", "PMAIL": "PMAIL"},
                          count=lambda: count_entries(f"{k}/PMAIL/USER", ".cnm")))

    def pmtoka(name, label, program):
        p = f"{d}/{name}"
        cases.append(case(f"{fs}-{name}", label,
                          f"rm -rf {p} && mkdir -p {p}/C/SPOOL/MQUEUE && cp -r {outgoing} {p}/GW && "
                          f"echo 'hostname pc.example.net' >{p}/C/autoexec.net && {sync}",
                          p, [program, "john", "John Smith"], {"GW": "GW", "KA9Q": "C/SPOOL/MQUEUE"},
                          count=lambda: count_entries(f"{p}/C/SPOOL/MQUEUE", ".wrk")))

    katopm("katopm", "katopm", programs["katopm"])
    katopm("base_katopm", "katopm at the baseline", programs["base_katopm"])
    cases.append(case(f"{fs}-git", "git mailsplit", f"rm -rf {d}/g && mkdir -p {d}/g && {sync}", d,
                      ["git", "mailsplit", f"-o{d}/g", f"{d}/mailbox.txt"],
                      count=lambda: count_entries(f"{d}/g")))
    cases.append(case(f"{fs}-git_sync", "git mailsplit + sync -f",
                      f"rm -rf {d}/gs && mkdir -p {d}/gs && {sync}", d,
                      ["sh", "-c", 'git mailsplit -o"$1" "$2" && sync -f "$1"', "sh", f"{d}/gs",
                       f"{d}/mailbox.txt"],
                      count=lambda: count_entries(f"{d}/gs")))
    pmtoka("pmtoka", "pmtoka", programs["pmtoka"])
    pmtoka("base_pmtoka", "pmtoka at the baseline", programs["base_pmtoka"])
    c = f"{d}/floor"
    cases.append(case(f"{fs}-floor", "floor (convert_floor.c)",
                      f"rm -rf {c} && mkdir -p {c}/queue && cp -r {outgoing} {c}/gw && {sync}", c,
                      [programs["convert_floor"], f"{c}/gw", f"{c}/queue", "john@pc.example.net",
                       "pc.example.net", "John Smith"],
                      count=lambda: count_entries(f"{c}/queue", ".wrk")))
    return cases


def checks(fs, root):
    """What the last runs wrote: the build under test as the baseline, the floor as pmtoka."""
    d = root + "/run"
    found = []
    if not (same_tree(f"{d}/katopm/PMAIL", f"{d}/base_katopm/PMAIL")):
        found.append(f"{fs}: katopm's new-mail files or counter differ from the baseline's")
    if not same_tree(f"{d}/pmtoka/C/SPOOL/MQUEUE", f"{d}/base_pmtoka/C/SPOOL/MQUEUE"):
        found.append(f"{fs}: pmtoka's queue differs from the baseline's")
    if not same_tree(f"{d}/pmtoka/C/SPOOL/MQUEUE", f"{d}/floor/queue"):
        found.append(f"{fs}: pmtoka's queue differs from the floor's (the floor no longer matches)")
    for name in ("katopm", "base_katopm"):
        if os.path.exists(f"{d}/{name}/C/SPOOL/MAIL/USER.TXT"):
            found.append(f"{fs}: {name} left its mailbox")
    return found


def growth_cases(root, sizes, crowd, crowd_messages):
    d = root + "/growth"
    cases = []
    for n in sizes:
        k = f"{d}/k{n}"
        # Past 65,536 files the 16-bit new-mail numbering is full: katopm delivers what fits, keeps
        # the rest and ends with status 21.
        cases.append(case(f"growth-katopm-{n}", f"katopm {n}",
                          f"rm -rf {k} && mkdir -p {k}/C/SPOOL/MAIL {k}/PMAIL/USER && "
                          f"cp {inputs}/mailbox-{n}.txt {k}/C/SPOOL/MAIL/USER.TXT",
                          k, [programs["katopm"], "USER"], {"KA9Q": "C/SPOOL/MQUEUE", "PMAIL": "PMAIL"},
                          statuses=(0, 21), count=lambda k=k: count_entries(f"{k}/PMAIL/USER", ".cnm"),
                          keep=False))
        p = f"{d}/p{n}"
        cases.append(case(f"growth-pmtoka-{n}", f"pmtoka {n}",
                          f"rm -rf {p} && mkdir -p {p}/C/SPOOL/MQUEUE && cp -r {inputs}/outgoing-{n} {p}/GW && "
                          f"echo 'hostname pc.example.net' >{p}/C/autoexec.net",
                          p, [programs["pmtoka"], "john", "John Smith"], {"GW": "GW", "KA9Q": "C/SPOOL/MQUEUE"},
                          count=lambda p=p: count_entries(f"{p}/C/SPOOL/MQUEUE", ".wrk"), keep=False))
    m = crowd_messages
    k = f"{d}/kc"
    cases.append(case("growth-katopm-crowded", "katopm crowded",
                      f"rm -rf {k} && mkdir -p {k}/C/SPOOL/MAIL && cp -a {inputs}/pmail-{crowd} {k}/PMAIL && "
                      f"cp {inputs}/mailbox-{m}.txt {k}/C/SPOOL/MAIL/USER.TXT",
                      k, [programs["katopm"], "USER"], {"KA9Q": "C/SPOOL/MQUEUE", "PMAIL": "PMAIL"},
                      count=lambda: count_entries(f"{k}/PMAIL/USER", ".cnm") - crowd // 2, keep=False))
    p = f"{d}/pc"
    cases.append(case("growth-pmtoka-crowded", "pmtoka crowded",
                      f"rm -rf {p} && mkdir -p {p}/C/SPOOL && cp -a {inputs}/queue-{crowd} {p}/C/SPOOL/MQUEUE && "
                      f"cp -r {inputs}/outgoing-{m} {p}/GW && echo 'hostname pc.example.net' >{p}/C/autoexec.net",
                      p, [programs["pmtoka"], "john", "John Smith"], {"GW": "GW", "KA9Q": "C/SPOOL/MQUEUE"},
                      count=lambda: count_entries(f"{p}/C/SPOOL/MQUEUE", ".wrk") - crowd, keep=False))
    return cases


def seconds(value):
    return "-" if value is None else f"{value:.3f}"


def ratio(a, b):
    return "-" if a is None or b is None else f"{a / b:.2f}"


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def files(c):
    return "-" if not c or not c.runs else str(c.runs[-1]["files"])


def main():
    rounds, disk_rounds, growth_rounds = settings["runs"], settings["disk_runs"], settings["growth_runs"]
    by_name = {}
    found = []
    started = time.monotonic()
    load_before = open("/proc/loadavg").read().split()[:3]
    if settings["compare"]:
        for fs, root, n, warmup in (("tmpfs", settings["tmpfs"], rounds, 0),
                                    ("disk", settings["disk"], disk_rounds, settings["disk_warmup"])):
            cases = comparison_cases(fs, root)
            measure(cases, n, f"side by side on {fs} ({root})", warmup)
            by_name.update((c.name, c) for c in cases)
            found += checks(fs, root)
            shell(f"rm -rf {root}/run")
    sizes, crowd, crowd_messages = settings["sizes"], settings["crowd"], settings["crowd_messages"]
    if settings["growth"]:
        cases = growth_cases(settings["tmpfs"], sizes, crowd, crowd_messages)
        measure(cases, growth_rounds, "growth on tmpfs")
        by_name.update((c.name, c) for c in cases)
    load_after = open("/proc/loadavg").read().split()[:3]
    g = by_name.get

    out = []
    w = out.append
    w(f"## Measured {settings['date']}\n")
    w(f"- Build: {settings['commit']}; baseline: {settings['baseline']} (built beside it, run in the same rounds).")
    w(f"- Machine: {settings['machine']}")
    w(f"- tmpfs: {settings['tmpfs_fs']}; disk: {settings['disk_fs']}")
    w(f"- Load average (1, 5, 15 min): {' '.join(load_before)} at the start, {' '.join(load_after)} at the end; "
      f"every run at nice {os.nice(0)}; {time.monotonic() - started:.0f} s of measuring.")
    # A virtual machine's processors are taken away for other guests at times ("steal"); a
    # program of several threads loses more then than one of a single thread.
    timed = [run for c in by_name.values() for run in c.runs]
    stolen = sum(run.get("steal", 0.0) for run in timed)
    slow = sum(1 for run in timed if run.get("steal", 0.0) > 0.25 * run["wall"])
    w(f"- Steal (processor time the host gave to other guests) during the runs: {stolen:.1f} s in all; "
      f"{slow} of {len(timed)} runs lost more than a quarter of their wall time's worth.")
    warmups = settings["disk_warmup"]
    w(f"- Medians of {rounds} rounds on tmpfs, {disk_rounds} on disk "
      f"({'after ' + str(warmups) + ' warm-up round not counted' if warmups else 'no warm-up round'}: "
      f"the first writes into a new file system cost more), {growth_rounds} for the growth table; "
      "peak RSS is the highest of the rounds.\n")

    if settings["compare"]:
        w("### Side by side: katopm on 50,000 messages, pmtoka on 10,000\n")
        w("| program | files | tmpfs s | tmpfs CPU s | disk s | disk CPU s | peak RSS (tmpfs) |")
        w("|---|---:|---:|---:|---:|---:|---:|")
        for name in ("katopm", "base_katopm", "git", "git_sync", "pmtoka", "base_pmtoka", "floor"):
            t, k = g("tmpfs-" + name), g("disk-" + name)
            label = (t or k).label if (t or k) else name
            w(f"| {label} | {files(t)} | {seconds(median(t))} | {seconds(median(t, 'cpu'))} | "
              f"{seconds(median(k))} | {seconds(median(k, 'cpu'))} | {mib(peak(t))} |")
        w("")

    def goal(text, value, limit, shown):
        met = "-" if value is None else ("met" if value <= limit else "**not met**")
        w(f"| {text} | {shown} | {met} |")

    def time_goal(text, fs, a, b, limit):
        x, y = g(f"{fs}-{a}"), g(f"{fs}-{b}")
        value = median(x) / median(y) if x and y else None
        cpu = f" (CPU {median(x, 'cpu') / median(y, 'cpu'):.2f}x)" if x and y else ""
        # Each round's own ratio beside it: on a shared host a round can be slow for both.
        paired = sorted(a["wall"] / b["wall"] for a, b in zip(x.runs, y.runs)) if x and y else []
        rounds = (f"; round by round {statistics.median(paired):.2f}x ({paired[0]:.2f} to {paired[-1]:.2f})"
                  if paired else "")
        # The rounds in which the host took (almost) nothing from either program.
        calm = [(a, b) for a, b in zip(x.runs, y.runs)
                if a.get("steal", 0.0) < 0.1 * a["wall"] and b.get("steal", 0.0) < 0.1 * b["wall"]] if x and y else []
        if calm:
            calm_value = statistics.median(a["wall"] for a, _ in calm) / statistics.median(b["wall"] for _, b in calm)
            rounds += f"; {calm_value:.2f}x in the {len(calm)} round{'s' if len(calm) > 1 else ''} without steal"
        goal(text, value, limit, "-" if value is None else f"{value:.2f}x{cpu}{rounds}")

    def memory_goal(text, name):
        value = peak(g(name))
        goal(text, value, mib_goal - 1, mib(value))

    w("### The goals\n")
    w("| goal | measured (wall time; CPU time beside it) | |")
    w("|---|---:|---|")
    time_goal("katopm at most 0.5x git mailsplit, tmpfs", "tmpfs", "katopm", "git", 0.5)
    time_goal("katopm at most 0.9x git mailsplit + sync -f, disk", "disk", "katopm", "git_sync", 0.9)
    time_goal("pmtoka at most 0.5x its time at the baseline, tmpfs", "tmpfs", "pmtoka", "base_pmtoka", 0.5)
    time_goal("pmtoka at most 1.0x its floor, tmpfs", "tmpfs", "pmtoka", "floor", 1.0)
    time_goal("pmtoka at most 1.0x its floor, disk", "disk", "pmtoka", "floor", 1.0)
    memory_goal("katopm peak RSS below 4 MiB, 50,000 messages", "growth-katopm-50000")
    memory_goal("pmtoka peak RSS below 4 MiB, 50,000 messages", "growth-pmtoka-50000")
    memory_goal(f"katopm peak RSS below 4 MiB, {crowd:,} files already in the user directory",
                "growth-katopm-crowded")
    memory_goal(f"pmtoka peak RSS below 4 MiB, {crowd:,} jobs ({2 * crowd:,} files) already in the queue",
                "growth-pmtoka-crowded")
    w("")
    if settings["compare"]:
        w("Beside the goals: katopm against today's katopm, tmpfs "
          f"{ratio(median(g('tmpfs-katopm')), median(g('tmpfs-base_katopm')))}x, disk "
          f"{ratio(median(g('disk-katopm')), median(g('disk-base_katopm')))}x; pmtoka against the baseline on disk "
          f"{ratio(median(g('disk-pmtoka')), median(g('disk-base_pmtoka')))}x; katopm against git mailsplit on disk "
          f"{ratio(median(g('disk-katopm')), median(g('disk-git')))}x (git flushes nothing).\n")

    if settings["growth"]:
        w("### Growth with the number of messages (tmpfs)\n")
        w("| messages | katopm files | s | CPU s | µs a file | peak RSS | pmtoka jobs | s | CPU s | µs a job | peak RSS |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in [str(n) for n in sizes] + ["crowded"]:
            row = [f"{int(n):,}" if n != "crowded" else
                   f"{crowd_messages:,}, crowded: {crowd:,} files / jobs already there"]
            for gateway in ("katopm", "pmtoka"):
                c = g(f"growth-{gateway}-{n}")
                count = c.runs[-1]["files"] if c and c.runs else None
                per = f"{median(c) / count * 1e6:.1f}" if count else "-"
                row += [files(c), seconds(median(c)), seconds(median(c, "cpu")), per, mib(peak(c))]
            w("| " + " | ".join(row) + " |")
        w("")
        big = g(f"growth-katopm-{max(sizes)}")
        if big and big.runs and big.runs[-1]["status"] == 21:
            w(f"katopm on {max(sizes):,} messages fills the 16-bit new-mail numbering (65,536 files) and ends "
              "with status 21, the rest of the mailbox kept for a later run; its time is for the files it wrote.")
        w(f"Crowded: katopm splits {crowd_messages:,} messages into a user directory that already holds "
          f"{crowd // 2:,} unread new-mail files and {crowd - crowd // 2:,} folder files; pmtoka converts "
          f"{crowd_messages:,} messages into a queue that already holds {crowd:,} jobs not yet sent "
          f"(the mailer's counter at {crowd:,}). Files and jobs: what the run added.\n")

    if found:
        w("### Checks that failed\n")
        out.extend(f"- {text}" for text in found)
        w("")
    elif settings["compare"]:
        w("Checked: katopm and pmtoka wrote byte for byte what the baseline wrote, and the floor what "
          "pmtoka wrote, on both file systems.\n")
    text = "\n".join(out)
    open(os.path.join(results, "table.md"), "w").write(text + "\n")
    print(text)


main()
