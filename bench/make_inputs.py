#!/usr/bin/env python3
"""Generates the benchmark inputs, the same bytes for the same arguments.

  make_inputs.py mailbox PATH MESSAGES [MEAN]
                                         a KA9Q mailbox (mbox) of MESSAGES messages of MEAN bytes
                                         on average (default 4000)
  make_inputs.py outgoing DIR MESSAGES   MESSAGES Pegasus Mail outgoing files M0000001.TXT ... in DIR
  make_inputs.py queue DIR JOBS          a KA9Q queue directory already holding JOBS jobs 1.txt +
                                         1.wrk ... that the mailer has not sent yet, and the
                                         mailer's counter sequence.seq at the last of them
  make_inputs.py pmail DIR USER FILES    a Pegasus Mail directory whose user directory USER already
                                         holds FILES files: half of them new mail N.CNM not yet read
                                         (numbered from 1 as katopm numbers, the counter
                                         SEQUENCE.SEQ past them), half the files of mail folders

The mailbox mixes CR LF and bare line feeds, has header and body lines longer than 85 bytes, quoted
text, and now and then a body line that begins with "From " (which the splitter, as every mbox
reader that splits at each such line, takes as the start of another message). The outgoing files
have the "From:", "To:" (address at column 14) and "X-mailer:" lines the outbound gateway rewrites.
"""

import os
import random
import sys

WORDS = (
    "the of and to in is that it for on was with as be by at this from have or are not but an "
    "they which one you all were her she there would their we him been has when who will more no "
    "if out so said what up its about into than them can only other new some could time these two "
    "may then first any my now such like our over man me even most made after also did many before "
    "must through back years where much your way well down should because each just those people "
    "modem packet radio gateway queue spool mailbox message sender recipient header station node "
    "antenna frequency beacon digipeater callsign router kernel daemon server client network"
).split()

NAMES = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy",
         "mallory", "oscar", "peggy", "rupert", "sybil", "trent", "victor", "walter"]
HOSTS = ["example.org", "example.net", "example.com", "ham.example.org", "pc.example.net",
         "mail.example.co.uk", "relay.example.de"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def sentence(rng, low, high):
    words = rng.choices(WORDS, k=rng.randint(low, high))
    if words[0] == "from":
        words[0] = "and"  # body lines that begin with "From " come in on purpose only
    return " ".join(words).capitalize() + "."


def paragraph_lines(rng, width=72):
    text = " ".join(sentence(rng, 5, 16) for _ in range(rng.randint(2, 6)))
    if rng.random() < 0.15:
        return [text]  # one long unwrapped line, as many mailers send
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    return lines


def body_pool(rng, count):
    """Body blocks to draw from: building each message word by word would take minutes."""
    pool = []
    for _ in range(count):
        lines = paragraph_lines(rng)
        kind = rng.random()
        if kind < 0.2:
            lines = ["> " + line for line in lines]
        elif kind < 0.203:
            lines = ["From the desk of " + rng.choice(NAMES).capitalize() + ":"] + lines
        pool.append("\n".join(lines) + "\n\n")
    return pool


def address(rng):
    return f"{rng.choice(NAMES)}@{rng.choice(HOSTS)}"


def date_parts(rng):
    # A present-day year (2024 to 2026), drawn from as many values as ever, so that the rest of
    # the inputs stays as it was.
    return (rng.choice(DAYS), rng.choice(MONTHS), rng.randint(1, 28), rng.randint(0, 23),
            rng.randint(0, 59), rng.randint(0, 59), 2026 - rng.randint(0, 30) // 11)


def mailbox_message(rng, pool, number, mean):
    sender = address(rng)
    day, month, mday, hour, minute, second, year = date_parts(rng)
    stamp = f"{hour:02d}:{minute:02d}:{second:02d}"
    lines = [f"From {sender} {day} {month} {mday:2d} {stamp} {year}"]
    for hop in range(rng.randint(1, 4)):
        lines.append(f"Received: from mx{hop}.{rng.choice(HOSTS)} (mx{hop}.{rng.choice(HOSTS)} "
                     f"[192.0.2.{rng.randint(1, 254)}]) by mail.{rng.choice(HOSTS)} (8.9.3/8.9.3) "
                     f"with ESMTP id QAA{number:07d}; {day}, {mday} {month} {year} {stamp} +0100")
    lines += [
        f"Date: {day}, {mday} {month} {year} {stamp} +0100",
        f"From: {sender.split('@')[0].capitalize()} <{sender}>",
        f"To: {address(rng)}",
        f"Subject: {sentence(rng, 2, 9)}",
        f"Message-ID: <{number}.{rng.randint(0, 1 << 30)}@{rng.choice(HOSTS)}>",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=us-ascii",
        "X-Mailer: Pegasus Mail for Windows (v4.41)",
        "",
    ]
    text = "\n".join(lines) + "\n"
    # Sizes spread as real mail: for the default mean of 4000 bytes the median is near 3.4 KB.
    size = int((rng.lognormvariate(7.9, 0.55) + 700) * mean / 3900)
    body = []
    while len(text) + sum(map(len, body)) < size:
        body.append(rng.choice(pool))
    text += "".join(body)
    if rng.random() < 0.3:
        text = text.replace("\n", "\r\n")
    return text.encode("ascii")


def write_mailbox(path, messages, mean):
    rng = random.Random(19950401)
    pool = body_pool(rng, 4000)
    with open(path, "wb") as out:
        batch = []
        for number in range(1, messages + 1):
            batch.append(mailbox_message(rng, pool, number, mean))
            if len(batch) == 1000:
                out.write(b"".join(batch))
                batch = []
        out.write(b"".join(batch))


def write_outgoing(directory, messages):
    rng = random.Random(19950402)
    pool = body_pool(rng, 1000)
    os.makedirs(directory, exist_ok=True)
    for number in range(1, messages + 1):
        lines = [
            f"From:         {rng.choice(NAMES).capitalize()} <{rng.choice(NAMES)}@pc.example.net>",
            f"To:           {address(rng)} ({rng.choice(NAMES).capitalize()})",
            f"Subject:      {sentence(rng, 2, 8)}",
            f"Date:         {rng.choice(DAYS)}, {rng.randint(1, 28)} {rng.choice(MONTHS)} 2026 12:00:00 GMT",
            "X-mailer:     Pegasus Mail v3.1 (R1a)",
            "",
        ]
        text = "\n".join(lines) + "\n"
        size = int(rng.lognormvariate(7.3, 0.5)) + 200
        while len(text) < size:
            # Body lines stay short here: a later piece of a long line would meet the line rules.
            text += "\n".join(line[:80] for line in rng.choice(pool).split("\n"))
        text = text.replace("\nFrom the desk", "\nFrom: the desk")  # a quoted header in a body
        if rng.random() < 0.3:
            text = text.replace("\n", "\r\n")
        with open(os.path.join(directory, f"M{number:07d}.TXT"), "wb") as out:
            out.write(text.encode("ascii"))


def write_file(path, text):
    with open(path, "wb") as out:
        out.write(text.encode("ascii"))


def write_queue(directory, jobs):
    """Jobs as the outbound gateway writes them (lower-case names, line feeds), waiting to be sent."""
    rng = random.Random(19950403)
    os.makedirs(directory, exist_ok=True)
    for number in range(1, jobs + 1):
        recipient = address(rng)
        write_file(os.path.join(directory, f"{number}.txt"),
                   f"From:         john@pc.example.net\nMessage-ID:   <{number}@pc.example.net>\n"
                   f"To:           {recipient}\nSubject:      {sentence(rng, 2, 8)}\n\n"
                   f"{sentence(rng, 5, 16)}\n")
        write_file(os.path.join(directory, f"{number}.wrk"),
                   f"{recipient.split('@')[1]}\njohn@pc.example.net\n{recipient}\n")
    write_file(os.path.join(directory, "sequence.seq"), f"{jobs}\n")


def next_number(number):
    """The new-mail counter's next value: 16 bits, 32767 followed by -32768."""
    return -32768 if number == 32767 else number + 1


def write_pmail(directory, user, files):
    """Unread new mail from earlier runs and a user's mail folders (a .PMM and a .PMI file each)."""
    rng = random.Random(19950404)
    user_dir = os.path.join(directory, user)
    os.makedirs(user_dir, exist_ok=True)
    number = 1
    for _ in range(files // 2):
        sender = address(rng)
        write_file(os.path.join(user_dir, f"{number}.CNM"),
                   f"From {sender} Mon Jan  1 10:00:00 2026\r\nFrom: {sender}\r\n"
                   f"Subject: {sentence(rng, 2, 8)}\r\n\r\n{sentence(rng, 5, 16)}\r\n")
        number = next_number(number)
    for folder in range((files - files // 2 + 1) // 2):
        write_file(os.path.join(user_dir, f"FOL{folder:05d}.PMM"), f"{sentence(rng, 5, 16)}\r\n")
        write_file(os.path.join(user_dir, f"FOL{folder:05d}.PMI"), f"{sentence(rng, 2, 6)}\r\n")
    write_file(os.path.join(directory, "SEQUENCE.SEQ"), str(number))


def main():
    commands = {"mailbox": (4, 5), "outgoing": (4,), "queue": (4,), "pmail": (5,)}
    if sys.argv[1:2] == [] or len(sys.argv) not in commands.get(sys.argv[1], ()):
        sys.exit(__doc__)
    if sys.argv[1] == "mailbox":
        write_mailbox(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) == 5 else 4000)
    elif sys.argv[1] == "outgoing":
        write_outgoing(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "queue":
        write_queue(sys.argv[2], int(sys.argv[3]))
    else:
        write_pmail(sys.argv[2], sys.argv[3], int(sys.argv[4]))


if __name__ == "__main__":
    main()
