#!/usr/bin/env python3
"""The Python peer: splits an mbox into one file per message with the standard mailbox module.

  py_split.py MBOX DIR
"""
import mailbox
import os
import sys


def main():
    box = mailbox.mbox(sys.argv[1], create=False)
    for number, key in enumerate(box.iterkeys(), 1):
        with open(os.path.join(sys.argv[2], str(number)), "wb") as out:
            out.write(box.get_bytes(key, from_=True))
    box.close()


if __name__ == "__main__":
    main()
