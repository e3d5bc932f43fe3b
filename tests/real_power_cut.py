#!/usr/bin/env python3
"""Real power cuts under both gateways: nothing lost, nothing damaged under a name readers use.

  real_power_cut.py [--build DIR] [--seed N] [--outgoing N] [--mailbox N] [--rounds-out N]
                    [--rounds-in N] [--neighbour-ms MS] [--work-dir DIR] [--keep]

An ext4 image (default data=ordered with delayed allocation) on a loop device holds a tree as the
POSIX mailer lays it out (autoexec.nos, spool/mqueue, spool/mail) beside a Pegasus Mail gateway
directory of thousands of outgoing messages and a user directory, with a mailbox of thousands of
messages. A clean run of each gateway on the same file system gives the outputs that every later
run is held to, and how long a run takes. Then, round after round on a fresh file system, the
gateway is started, and at a random moment (before or just after its end) the file system is shut
down without a flush of its journal (FS_IOC_SHUTDOWN, FS_GOING_FLAGS_NOLOGFLUSH, as xfstests'
godown does): what is on the device is what a power cut leaves. The program is killed, the file
system unmounted and mounted again, and the gateway runs again as on a new boot (GATEWAY_BOOT_ID,
GATEWAY_BOOT_TIME); some rounds cut that run too, and the last run of a round goes to its end.
While a run may be cut, another program on the same file system flushes a file of its own every
few tens of milliseconds, as on a busy machine: each of its flushes commits the journal, and with
it the names and sizes the gateway changed so far (a run of a few seconds alone would see no
commit but its own, where a long run on a real disk sees the 5-second commits). Then:
  - every message is in its source byte for byte, or in a complete output a reader takes;
  - no file under a name the mailer or the mail client reads (n.txt, n.wrk and the counter in the
    queue, N.CNM in the user's directory) is NUL-filled, empty, short or wrong; hidden
    names (a leading '.') and the taken mailbox <user>.tkn are the gateways' own, not final;
  - at most one batch (256 jobs, 1024 new-mail files) comes twice for each cut;
  - the run after the cuts delivers everything (a lock or record left by a cut stops nothing).

Needs root, loop devices, mkfs.ext4 and the shutdown ioctl; without them it says so and ends with
status 0. Ends with status 1 when a promise is broken, 2 when it cannot do its work. The seed is
printed: the same seed draws the same moments to cut at (the runs' own pace varies). A round whose
file system is itself damaged by a cut (the kernel cannot recover its journal, or e2fsck finds
checksum failures in its metadata after the round: seen now and then on loop devices) is void and
said so, since nothing a gateway does can cause that; too many void rounds end with status 2.
"""

import argparse
import bisect
import collections
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HOST = "myhost.example"
USER = "john"
QUEUE = "nos/spool/mqueue"
MAIL = "nos/spool/mail"
GATEWAY = "gw"
PMAIL = "pm"
OUT_BATCH = 256  # jobs made durable together
IN_BATCH = 1024  # new-mail files made durable together
RUN_LIMIT_S = 120  # a run to its end that takes longer is stopped and counts as hung

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def say(text):
    print(text, flush=True)


def skip(reason):
    say(f"real power cut: skipped: {reason}")
    sys.exit(0)


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


# ---- the loop device and its file system


class mount_failed(RuntimeError):
    """The file system cannot be mounted (after a cut: the kernel could not recover its journal)."""


class loop_fs:
    """A file system image on a loop device, mounted at `mount_dir` while in use."""

    def __init__(self, work, mount_dir):
        self.image = os.path.join(work, "ext4.img")
        self.mount_dir = mount_dir
        self.device = None
        self.mounted = False

    def make(self, size_mb=512):
        """A fresh ext4 with its defaults (4 KiB blocks, as on real disks), mounted. Its inode
        tables and journal are written out at once: the kernel's lazy initialisation would go on
        writing them in the background, across the cuts, and damage the file system of its own."""
        self.release()
        with open(self.image, "wb") as out:
            out.truncate(size_mb << 20)
        made = run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
                    "nodiscard,lazy_itable_init=0,lazy_journal_init=0", self.image])
        if made.returncode != 0:
            raise RuntimeError("mkfs.ext4: " + made.stdout)
        attached = run(["losetup", "--find", "--show", self.image])
        if attached.returncode != 0:
            raise RuntimeError("losetup: " + attached.stdout)
        self.device = attached.stdout.strip()
        self.mount()

    def mount(self):
        mounted = run(["mount", "-t", "ext4", self.device, self.mount_dir])
        if mounted.returncode != 0:
            raise mount_failed("mount: " + " ".join(mounted.stdout.split()))
        self.mounted = True

    def unmount(self):
        for _ in range(50):
            if run(["umount", self.mount_dir]).returncode == 0:
                self.mounted = False
                return
            time.sleep(0.1)
        raise RuntimeError("cannot unmount " + self.mount_dir)

    def options(self):
        """The mount's data mode, allocation and commit interval, as ext4 reports them."""
        text = read(f"/proc/fs/ext4/{os.path.basename(self.device)}/options") or b""
        wanted = [o for o in text.decode().split() if o.startswith(("data=", "commit=")) or "delalloc" in o]
        return " ".join(wanted) or "options unknown"

    def release(self):
        if self.mounted:
            self.unmount()
        if self.device:
            run(["losetup", "-d", self.device])
            self.device = None

    def damage(self):
        """What e2fsck finds wrong with the released image; empty when it is sound."""
        checked = run(["e2fsck", "-fn", self.image])
        if checked.returncode == 0:
            return ""
        lines = [line for line in checked.stdout.splitlines()
                 if line.strip() and not line.startswith("Pass ")]
        return "; ".join(lines[:3])


def syncfs(path):
    """Makes everything written so far on the file system durable (the inputs of a round)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    if run(["sync", "-f", path]).returncode != 0:
        raise RuntimeError("sync -f " + path)


# ---- inputs and the trees


def tagged(name, data):
    """The message with its file name in its subject line, so that each job says which it holds."""
    return re.sub(rb"^(Subject:[^\r\n]*)", lambda m: m.group(1) + b" [" + name.encode() + b"]", data,
                  count=1, flags=re.M)


def make_inputs(work, outgoing, mailbox):
    generator = os.path.join(repo, "bench", "make_inputs.py")
    source = os.path.join(work, "inputs")
    os.makedirs(source)
    for kind, path, count in (("outgoing", os.path.join(source, "gw"), outgoing),
                              ("mailbox", os.path.join(source, "mailbox"), mailbox)):
        made = run([sys.executable, generator, kind, path, str(count)])
        if made.returncode != 0:
            raise RuntimeError("make_inputs.py: " + made.stdout)
    messages = {}
    for name in sorted(os.listdir(os.path.join(source, "gw"))):
        with open(os.path.join(source, "gw", name), "rb") as f:
            messages[name] = tagged(name, f.read())
    with open(os.path.join(source, "mailbox"), "rb") as f:
        mailbox_bytes = f.read()
    return messages, mailbox_bytes


def write_file(path, data):
    with open(path, "wb") as out:
        out.write(data)


def lay_out_tree(root, program, messages, mailbox_bytes):
    """The mailer's tree beside the Pegasus Mail side; the inputs of `program` in place."""
    for directory in (QUEUE, MAIL, GATEWAY, f"{PMAIL}/{USER}"):
        os.makedirs(os.path.join(root, directory))
    write_file(os.path.join(root, "nos/autoexec.nos"), f"ip address 10.0.0.1\nhostname {HOST}\n".encode())
    if program == "pmtoka":
        for name, data in messages.items():
            write_file(os.path.join(root, GATEWAY, name), data)
    else:
        write_file(os.path.join(root, MAIL, f"{USER}.txt"), mailbox_bytes)


def gateway_command(build, program):
    runner = os.path.join(build, "gateway_under_test")
    if program == "pmtoka":
        return [runner, "pmtoka", "-", USER, "John Doe"]
    return [runner, "katopm", "-", USER]


def gateway_env(program, boot_id, boot_time):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "KA9Q": QUEUE,
        "GATEWAY_SYSLOG_FILE": "",  # no line in the machine's log
        "GATEWAY_BOOT_ID": boot_id,
        "GATEWAY_BOOT_TIME": str(boot_time),
        "PMTOKA_SETTLE": "0",  # the inputs are complete before the run starts
    }
    env["GW" if program == "pmtoka" else "PMAIL"] = GATEWAY if program == "pmtoka" else PMAIL
    # Several workers with jobs in flight when the power goes (the runner keeps one otherwise).
    env["GATEWAY_WORKERS"] = os.environ.get("GATEWAY_WORKERS", "4")
    return env


def start_gateway(build, program, root, boot, log_path):
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(gateway_command(build, program), cwd=root, env=gateway_env(program, *boot),
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    finally:
        log.close()


def run_to_end(build, program, root, boot, log_path):
    """Runs the gateway to its end; its status, or None when it hung."""
    started = time.monotonic()
    process = start_gateway(build, program, root, boot, log_path)
    try:
        status = process.wait(timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        status = None
    return status, time.monotonic() - started


# ---- what a tree holds


def bytes_kind(data, reference_sorted):
    """What is wrong with `data` under a final name: NUL-filled, empty, short or wrong."""
    if not data:
        return "empty"
    if data.count(0) == len(data):
        return "NUL-filled"
    if b"\0" in data:
        return "partly NUL"
    at = bisect.bisect_left(reference_sorted, data)
    if at < len(reference_sorted) and reference_sorted[at].startswith(data):
        return "short"
    return "wrong"


def is_counter(data):
    return re.fullmatch(rb"[0-9]+\n?", data) is not None


def number_of(name, extension):
    """"12.wrk" with extension "wrk" (any letter case) gives "12"; None for any other name."""
    match = re.fullmatch(r"([0-9]+)\.([A-Za-z]+)", name)
    if match and match.group(2).lower() == extension:
        return match.group(1)
    return None


class unreadable(RuntimeError):
    """A file of the tree that exists but cannot be read."""


def read(path):
    """The file's bytes; None when there is no such file. Any other failure (a damaged file
    system, a directory under the name) is a fault of the tree: the text says which."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise unreadable(f"cannot read {path}: {error.strerror}") from None


def normalized_job_text(text, number):
    return text.replace(f"<{number}@{HOST}>".encode(), f"<#@{HOST}>".encode())


def tag_of(text):
    match = re.search(rb"\[(M[0-9]+\.TXT)\]", text)
    return match.group(1).decode() if match else None


class census:
    def __init__(self):
        self.outputs = collections.Counter()  # message → complete outputs readers see
        self.intact = set()  # messages still in their source byte for byte
        self.faults = []  # damaged files under final names, changed sources, strays
        self.leftovers = collections.Counter()  # our own state left for a later run, by kind
        self.source_left = False


def take_outbound_census(root, reference, messages):
    seen = census()
    texts_sorted, works_sorted = reference["texts_sorted"], reference["works_sorted"]
    for name, data in messages.items():
        now = read(os.path.join(root, GATEWAY, name))
        if now is None:
            continue
        seen.source_left = True
        if now == data:
            seen.intact.add(name)
        else:
            seen.faults.append(f"{GATEWAY}/{name} changed ({bytes_kind(now, [data])})")
    for name in os.listdir(os.path.join(root, GATEWAY)):
        if not name.startswith(".") and name not in messages:
            if name.lower().endswith(".txt"):  # the gateway would take it for an outgoing message
                seen.faults.append(f"stray {GATEWAY}/{name}")
            else:
                seen.leftovers["other file in the gateway directory"] += 1
    queue = os.path.join(root, QUEUE)
    names = set(os.listdir(queue))
    lower = {name.lower() for name in names}
    for name in sorted(names):
        if name.startswith("."):
            seen.leftovers["hidden file in the queue"] += 1
            continue
        if name == "sequence.seq":
            # The mailer reads it too (a number it cannot read counts as 0): it must stay whole.
            data = read(os.path.join(queue, name))
            if data is not None and not is_counter(data):
                seen.faults.append(f"queue counter {name} {bytes_kind(data, [])} ({len(data)} bytes)")
            continue
        number = number_of(name, "wrk")
        if number is None:
            if number_of(name, "lck") is not None:
                if f"{number_of(name, 'lck')}.wrk" not in lower:
                    seen.leftovers["job lock"] += 1
            elif number_of(name, "txt") is not None:
                if f"{number_of(name, 'txt')}.wrk" not in lower:
                    seen.leftovers["n.txt without n.wrk (the mailer ignores it)"] += 1
            elif name.lower().endswith(".wrk"):  # the mailer's scan would find it
                seen.faults.append(f"stray {QUEUE}/{name}")
            else:
                seen.leftovers[name if name == "sequence.lck" else "other file in the queue"] += 1
            continue
        if name != f"{number}.wrk":
            seen.faults.append(f"{QUEUE}/{name}: not the lower-case name the mailer opens")
            continue
        work = read(os.path.join(queue, name))
        text = read(os.path.join(queue, f"{number}.txt"))
        locked = f"{number}.lck" in names
        if locked:
            # The mailer skips a locked job; the lock of a run that is gone is never cleared.
            seen.leftovers["locked job (never sent)"] += 1
            continue
        if text is None:
            seen.faults.append(f"job {number}: n.wrk without its n.txt")
            continue
        text = normalized_job_text(text, number)
        tag = tag_of(text)
        expected = reference["jobs"].get(tag)
        problems = []
        if expected is None:
            problems.append(f"n.txt {bytes_kind(text, texts_sorted)} ({len(text)} bytes)")
            if work not in reference["works"]:
                problems.append(f"n.wrk {bytes_kind(work, works_sorted)} ({len(work)} bytes)")
        else:
            for label, now, wanted in (("n.txt", text, expected[0]), ("n.wrk", work, expected[1])):
                if now != wanted:
                    kind = bytes_kind(now, [wanted])
                    problems.append(f"{label} {kind} ({len(now)} of {len(wanted)} bytes)")
        if problems:
            seen.faults.append(f"job {number} ({tag or 'unknown message'}): " + ", ".join(problems))
        else:
            seen.outputs[tag] += 1
    return seen


def take_inbound_census(root, reference, mailbox_bytes):
    seen = census()
    expected = reference["messages"]
    for name in os.listdir(os.path.join(root, MAIL)):
        path = os.path.join(root, MAIL, name)
        if name in (f"{USER}.txt", f"{USER}.tkn"):
            seen.source_left = True
            data = read(path)
            # A mailbox the run did not take yet stays as it was; the taken one is split in place.
            if name == f"{USER}.txt" and data != mailbox_bytes:
                seen.faults.append(f"{MAIL}/{name} changed ({bytes_kind(data, [mailbox_bytes])})")
            elif data == mailbox_bytes:
                seen.intact.update(expected)
        elif name == f"{USER}.lck":
            seen.leftovers["mailbox lock"] += 1
        elif name.startswith("."):
            seen.leftovers["hidden file in the mail directory"] += 1
        else:
            seen.leftovers["other file in the mail directory"] += 1
    # Only the gateway reads this counter, and it takes a damaged one for 0 and skips the names in
    # use: a note, not a broken promise (the queue's counter, which the mailer reads, is one).
    counter = read(os.path.join(root, PMAIL, "sequence.seq"))
    if counter is not None and not is_counter(counter):
        seen.leftovers[f"new-mail counter {bytes_kind(counter, [])}"] += 1
    user_dir = os.path.join(root, PMAIL, USER)
    for name in sorted(os.listdir(user_dir)):
        if name.startswith("."):
            seen.leftovers["hidden file in the user's directory"] += 1
            continue
        number = number_of(name, "cnm")
        if number is None:
            if name.lower().endswith(".cnm"):  # the mail client reads every *.CNM
                seen.faults.append(f"stray {PMAIL}/{USER}/{name}")
            else:
                seen.leftovers["other file in the user's directory"] += 1
            continue
        data = read(os.path.join(user_dir, name))
        if data in expected:
            seen.outputs[data] += 1
        else:
            kind = bytes_kind(data, reference["sorted"])
            seen.faults.append(f"{PMAIL}/{USER}/{name} {kind} ({len(data)} bytes)")
    return seen


def reference_of(program, root, messages):
    """The outputs of a clean run, by message: what every later run is held to."""
    if program == "pmtoka":
        queue = os.path.join(root, QUEUE)
        jobs, works = {}, set()
        for name in os.listdir(queue):
            number = number_of(name, "wrk")
            if number is None:
                continue
            text = normalized_job_text(read(os.path.join(queue, f"{number}.txt")), number)
            work = read(os.path.join(queue, name))
            tag = tag_of(text)
            if tag not in messages or tag in jobs:
                raise RuntimeError(f"the clean run's job {number} holds {tag}: not one job per message")
            jobs[tag] = (text, work)
            works.add(work)
        if len(jobs) != len(messages):
            raise RuntimeError(f"the clean run made {len(jobs)} jobs of {len(messages)} messages")
        return {"jobs": jobs, "works": works, "texts_sorted": sorted(t for t, _ in jobs.values()),
                "works_sorted": sorted(works)}
    user_dir = os.path.join(root, PMAIL, USER)
    found = collections.Counter(read(os.path.join(user_dir, name)) for name in os.listdir(user_dir))
    if not found:
        raise RuntimeError("the clean run made no new-mail files")
    return {"messages": found, "sorted": sorted(found)}


# ---- the judgement of one round


class verdict:
    def __init__(self):
        self.problems = []
        self.lost = 0
        self.doubled = 0
        self.damaged = 0
        self.damage = collections.Counter()  # damaged files by what is wrong with them
        self.leftovers = collections.Counter()


def judge(program, seen, reference, messages, cuts):
    result = verdict()
    result.leftovers = seen.leftovers
    result.damaged = len(seen.faults)
    for fault in seen.faults:
        result.damage.update(re.findall(r"\b(NUL-filled|partly NUL|empty|short|wrong)\b", fault))
    result.problems += seen.faults[:12]
    if len(seen.faults) > 12:
        result.problems.append(f"... and {len(seen.faults) - 12} more damaged or stray files")
    if program == "pmtoka":
        for name in messages:
            copies = seen.outputs[name] + (1 if name in seen.intact else 0)
            if copies == 0:
                result.lost += 1
            result.doubled += max(0, copies - 1)
    else:
        for data, count in reference["messages"].items():
            copies = seen.outputs[data] + (count if data in seen.intact else 0)
            result.lost += max(0, count - copies)
            result.doubled += max(0, copies - count)
    batch = OUT_BATCH if program == "pmtoka" else IN_BATCH
    if result.lost:
        result.problems.append(f"{result.lost} messages lost (in no source and no complete output)")
    if result.doubled > cuts * batch:
        result.problems.append(f"{result.doubled} messages doubled: more than one batch ({batch}) for each "
                               f"of {cuts} cuts")
    return result


# ---- the rounds


def new_boot(after):
    """A boot after the moment `after`: its id, and a boot time strictly later than anything the
    cut left (a lock changed in the same second as the boot would not look older than it)."""
    boot_time = int(after) + 1
    while time.time() < boot_time:
        time.sleep(0.05)
    return (f"real-cut-{uuid.uuid4()}", boot_time)


class neighbour:
    """Another program on the same file system that flushes a file of its own now and then, as a
    busy machine has: each flush commits the journal, and with it whatever names and sizes the
    gateway has changed so far (alone, a run of a few seconds would see no commit but its own)."""

    def __init__(self, mount_dir, rng, pause_ms):
        self.path = os.path.join(mount_dir, "neighbour.log")
        self.pauses = [rng.uniform(0.2, 1.8) * pause_ms / 1000 for _ in range(4096)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.work, daemon=True)
        self.flushes = 0

    def work(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        except OSError:
            return
        try:
            for pause in self.pauses:
                if self.stop.wait(pause):
                    break
                os.write(fd, b"neighbour's line\n")
                os.fsync(fd)
                self.flushes += 1
        except OSError:
            pass  # the file system is shut down
        finally:
            os.close(fd)

    def __enter__(self):
        if self.pauses and self.pauses[0] > 0:
            self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join()


def cut_run(args, fs, rng, program, root, boot, delay, log_path):
    """Starts the gateway and cuts the power `delay` seconds later; what the run had come to."""
    with neighbour(fs.mount_dir, rng, args.neighbour_ms):
        process = start_gateway(args.build, program, root, boot, log_path)
        started = time.monotonic()
        try:
            status = process.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            status = None
        # A cut after the run's end as well: its last changes may still be only in memory.
        left = delay - (time.monotonic() - started)
        if left > 0:
            time.sleep(left)
        cut = run([os.path.join(args.build, "shutdown_fs"), fs.mount_dir])
        cut_at = time.time()
    if status is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()
    if cut.returncode != 0:
        raise RuntimeError("shutdown_fs: " + cut.stdout)
    fs.unmount()
    fs.mount()
    return ("during the run" if status is None else f"after its end (status {status})"), cut_at


def round_of(args, fs, program, number, cuts, rng, messages, mailbox_bytes, reference, duration, work):
    fs.make()
    root = os.path.join(fs.mount_dir, "tree")
    lay_out_tree(root, program, messages, mailbox_bytes)
    syncfs(root)
    log_path = os.path.join(work, f"{program}-round{number}.out")
    boot = new_boot(time.time() - 2)
    moments = []
    for _ in range(cuts):
        delay = rng.uniform(0.0, duration * 1.15)
        try:
            when, cut_at = cut_run(args, fs, rng, program, root, boot, delay, log_path)
        except mount_failed as error:
            # Seen now and then on a loop device: jbd2 finds a bad checksum in the journal and the
            # mount fails. That is the kernel's recovery, not the gateway's: the round is void.
            say(f"{program} round {number}: VOID: after a cut at {delay:.2f} s the file system does not "
                f"mount again ({error})")
            fs.release()
            return None
        moments.append(f"{delay:.2f} s {when}")
        boot = new_boot(cut_at)
    status, _ = run_to_end(args.build, program, root, boot, log_path)
    try:
        if program == "pmtoka":
            seen = take_outbound_census(root, reference, messages)
        else:
            seen = take_inbound_census(root, reference, mailbox_bytes)
        result = judge(program, seen, reference, messages, cuts)
    except unreadable as error:  # nothing to count on: the tree itself is damaged
        seen = census()
        result = verdict()
        result.damaged = 1
        result.problems.append(str(error))
    if status is None:
        result.problems.append(f"the run after the cut did not end within {RUN_LIMIT_S} s")
    elif seen.source_left:
        result.problems.append(f"the run after the cut ended with status {status} and left mail in its "
                               "source")
    leftovers = ", ".join(f"{count} {kind}" for kind, count in sorted(seen.leftovers.items()))
    line = (f"{program} round {number}: {cuts} cut(s) at {'; '.join(moments)}; next run status {status}: "
            f"{sum(seen.outputs.values())} outputs, {len(seen.intact)} in source, {result.lost} lost, "
            f"{result.doubled} doubled, {result.damaged} damaged files"
            + (f"; left: {leftovers}" if leftovers else ""))
    fs.release()
    damage = fs.damage()
    if damage:
        # The file system came back from the cut damaged (checksum failures in the kernel's own
        # metadata): what the gateways left cannot be judged on it.
        say(f"{program} round {number}: VOID: after the cuts at {'; '.join(moments)} the file system is "
            f"damaged (e2fsck: {damage})")
        return None
    say(line)
    for problem in result.problems:
        say(f"  BROKEN: {problem}")
    return result


def reference_round(args, fs, program, messages, mailbox_bytes, work):
    fs.make()
    root = os.path.join(fs.mount_dir, "tree")
    lay_out_tree(root, program, messages, mailbox_bytes)
    syncfs(root)
    log_path = os.path.join(work, f"{program}-clean.out")
    status, duration = run_to_end(args.build, program, root, new_boot(time.time() - 2), log_path)
    if status != 0:
        raise RuntimeError(f"the clean {program} run ended with status {status}; see {log_path}:\n"
                           + (read(log_path) or b"")[-2000:].decode(errors="replace"))
    reference = reference_of(program, root, messages)
    seen = (take_outbound_census(root, reference, messages) if program == "pmtoka"
            else take_inbound_census(root, reference, mailbox_bytes))
    result = judge(program, seen, reference, messages, 0)
    if result.problems or seen.source_left:
        raise RuntimeError(f"the clean {program} run fails the checks: {result.problems}")
    outputs = sum(seen.outputs.values())
    say(f"{program}: clean run {duration:.2f} s, {outputs} outputs ({fs.options()})")
    fs.release()
    return reference, duration


def check_host(args):
    if os.geteuid() != 0:
        skip("needs root (loop devices, mount)")
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount", "sync"):
        if shutil.which(tool) is None:
            skip(f"{tool} is missing")
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        skip("no loop devices")
    for program in ("gateway_under_test", "shutdown_fs"):
        if not os.access(os.path.join(args.build, program), os.X_OK):
            skip(f"{program} is not built in {args.build}")


def probe(args, fs):
    """A loop device, ext4 and the shutdown ioctl, tried once on a throwaway file system."""
    try:
        fs.make(size_mb=64)
    except RuntimeError as error:
        fs.release()
        skip(f"no ext4 on a loop device here: {error}")
    cut = run([os.path.join(args.build, "shutdown_fs"), fs.mount_dir])
    fs.release()
    if cut.returncode == 3:
        skip("the kernel has no FS_IOC_SHUTDOWN for ext4: " + cut.stdout.strip())
    if cut.returncode != 0:
        raise RuntimeError("shutdown_fs: " + cut.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(repo, "build", "default", "tests"),
                        help="the directory with gateway_under_test and shutdown_fs")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--outgoing", type=int, default=5000, help="outgoing messages for pmtoka")
    parser.add_argument("--mailbox", type=int, default=5000, help="messages in katopm's mailbox")
    parser.add_argument("--neighbour-ms", type=float, default=20,
                        help="mean pause between the journal commits of another program (0: none)")
    parser.add_argument("--work-dir", help="where the image and the inputs go (default /dev/shm where "
                        "it has room, else the temporary directory)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (the programs' output)")
    parser.add_argument("--rounds-out", type=int, default=8, help="rounds of cuts under pmtoka")
    parser.add_argument("--rounds-in", type=int, default=8, help="rounds of cuts under katopm")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    # Stopped from outside: the loop device and the mount are still released.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    check_host(args)
    # The image lives in memory where there is room: the device's own speed does not matter here,
    # only what reached it before the cut.
    base = args.work_dir
    if base is None and os.path.isdir("/dev/shm") and shutil.disk_usage("/dev/shm").free > 2 << 30:
        base = "/dev/shm"
    work = tempfile.mkdtemp(prefix="real-power-cut-", dir=base)
    mount_dir = os.path.join(work, "mnt")
    os.makedirs(mount_dir)
    fs = loop_fs(work, mount_dir)
    try:
        probe(args, fs)
    except (RuntimeError, SystemExit) as stop:  # skipped, or it cannot work here
        fs.release()
        shutil.rmtree(work, ignore_errors=True)
        if isinstance(stop, SystemExit):
            raise
        say(f"real power cut: cannot run: {stop}")
        return 2
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    say(f"real power cut: seed {seed} (again with --seed {seed}); {args.outgoing} outgoing messages, a "
        f"mailbox of {args.mailbox}; another program commits the journal every ~{args.neighbour_ms:g} ms")
    rng = random.Random(seed)
    started = time.monotonic()
    totals = collections.defaultdict(collections.Counter)
    damage = collections.defaultdict(collections.Counter)
    left = collections.defaultdict(collections.Counter)
    broken = []
    try:
        messages, mailbox_bytes = make_inputs(work, args.outgoing, args.mailbox)
        for program, rounds in (("pmtoka", args.rounds_out), ("katopm", args.rounds_in)):
            reference, duration = reference_round(args, fs, program, messages, mailbox_bytes, work)
            for number in range(1, rounds + 1):
                cuts = 1 if number % 2 else 2  # every other round cuts the run after a cut too
                result = round_of(args, fs, program, number, cuts, rng, messages, mailbox_bytes, reference,
                                  duration, work)
                total = totals[program]
                if result is None:
                    total["void rounds"] += 1
                    continue
                total["cuts"] += cuts
                total["rounds"] += 1
                total["lost"] += result.lost
                total["doubled"] += result.doubled
                total["damaged"] += result.damaged
                left[program].update(result.leftovers)
                damage[program].update(result.damage)
                total["broken rounds"] += 1 if result.problems else 0
                broken += [f"{program} round {number}: {problem}" for problem in result.problems]
    except (RuntimeError, OSError) as error:
        say(f"real power cut: cannot run: {error}")
        return 2
    finally:
        fs.release()
        if args.keep:
            say(f"real power cut: the programs' output is kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    say(f"real power cut: seed {seed}, {time.monotonic() - started:.0f} s")
    for program, total in totals.items():
        say(f"  {program}: {total['cuts']} cuts, {total['lost']} messages lost, {total['doubled']} doubled, "
            f"{total['damaged']} damaged or stray files under final names"
            + (" (" + ", ".join(f"{n} {kind}" for kind, n in sorted(damage[program].items())) + ")"
               if damage[program] else "")
            + f", {total['broken rounds']} of {total['rounds']} rounds broken"
            + (f" ({total['void rounds']} more void: the file system itself damaged by a cut)"
               if total["void rounds"] else ""))
        if left[program]:
            say(f"    left after the last runs (for a later run or the administrator): "
                + ", ".join(f"{n} {kind}" for kind, n in sorted(left[program].items())))
    void = sum(total["void rounds"] for total in totals.values())
    if void * 3 > void + sum(total["rounds"] for total in totals.values()):
        say(f"real power cut: cannot run: {void} rounds void, the file system does not survive the cuts here")
        return 2
    if broken:
        say(f"real power cut: FAILED: {len(broken)} broken promises (seed {seed})")
        return 1
    say("real power cut: every promise held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
