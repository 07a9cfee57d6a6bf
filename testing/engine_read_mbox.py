#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads mbox files with Python's own mailbox.mbox and prints what it sees as JSON.

For every file given: a list of messages, each with "from" (the From_ line after "From ", as
Python's reader decodes it) and "body" (base64 of the message bytes without the From_ line,
exactly as the reader returns them). Exits non-zero when the reader fails on a file.
"""

import base64
import json
import mailbox
import sys


def read(path):
    box = mailbox.mbox(path, create=False)
    messages = []
    try:
        for key in box.keys():
            message = box.get_message(key)
            messages.append({
                "from": message.get_from(),
                "body": base64.b64encode(box.get_bytes(key)).decode("ascii"),
            })
    finally:
        box.close()
    return messages


def main():
    result = {path: read(path) for path in sys.argv[1:]}
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
