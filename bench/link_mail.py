#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The message sets of bench/link_speed_vs_imap.sh, written twice with the same bytes.

    bench/link_mail.py SET OUT [--seed N]      SET: mix, folders or large

OUT/account is a mail directory for quillmere-localserver (folders.txt and one directory of
message files per folder); OUT/eml holds the same files for Dovecot as bench/imap_baseline.sh
--serve reads them: the Inbox's messages at the top, every other folder a subdirectory of its
own (empty folders too). The two are hard links to one file where the file system allows it,
copies otherwise. Messages are RFC 5322 with CRLF line ends: a plain text body up to 30 KB,
above that a short text and a base64 attachment filling the message to its size.

Sets (the same seed gives the same bytes):
  mix      503 messages in the Inbox: 450 of 2-20 KB, 48 of 100-500 KB, 5 of 6-20 MB, about
           83 MB, in a shuffled order
  folders  the Inbox and Folder02..Folder40, 50 messages of about 20 KB in each
  large    one message of 200 MB in the Inbox, and an empty folder "Empty"
Prints one line: "SET: N folders, M messages, B bytes".
"""

import argparse
import base64
import hashlib
import os
import random
import shutil
import sys
import time

WORDS = (
    "account archive backup budget calendar change client contract copy data delivery design "
    "draft estimate folder invoice item list mailbox meeting message minutes note offer order "
    "plan project proposal quarter report request review schedule server status summary team "
    "ticket update version week agreed attached before checked done expected final follow "
    "please pending ready received sent shared signed soon thanks today tomorrow"
).split()
NAMES = ("Ada Brook", "Ben Carter", "Chloe Dunn", "Dev Patel", "Eli Stone", "Fay Moreno")


def address(name):
    return "%s <%s@example.org>" % (name, name.lower().replace(" ", "."))


class Text:
    """Text bodies: lines drawn from a pool of sentences of at most 76 characters."""

    def __init__(self, rng):
        self.rng = rng
        self.pool = []
        for _ in range(4000):
            words = []
            while sum(len(w) + 1 for w in words) < 60:
                words.append(rng.choice(WORDS))
            self.pool.append((" ".join(words).capitalize() + ".\r\n").encode("ascii"))

    def body(self, size):
        """CRLF text of exactly `size` bytes (at least 2)."""
        lines = self.rng.choices(self.pool, k=size // 60 + 1)
        return b"".join(lines)[: size - 2] + b"\r\n"


def message(rng, text, number, folder, size):
    """One message of exactly `size` bytes (headers included) when size allows."""
    sender, recipient = rng.sample(NAMES, 2)
    topic = " ".join(rng.choice(WORDS) for _ in range(3))
    day = 1 + (number * 7 + folder) % 28
    stamp = "%02d:%02d:%02d" % (number % 24, (number * 7) % 60, (number * 13) % 60)
    headers = (
        "From: %s\r\nTo: %s\r\nSubject: %s #%d\r\nDate: Mon, %d Jun 2025 %s +0000\r\n"
        "Message-ID: <bench.%d.%d.%d@quillmere.test>\r\nMIME-Version: 1.0\r\n"
        % (address(sender), address(recipient), topic.capitalize(), number, day, stamp,
           folder, number, rng.randrange(1 << 30))
    ).encode("ascii")
    if size <= 30 * 1024:
        head = headers + b"Content-Type: text/plain; charset=us-ascii\r\n\r\n"
        return head + text.body(max(2, size - len(head)))
    boundary = "=_bench_%d_%d" % (folder, number)
    head = headers + (
        'Content-Type: multipart/mixed; boundary="%s"\r\n\r\n--%s\r\n'
        "Content-Type: text/plain; charset=us-ascii\r\n\r\n" % (boundary, boundary)
    ).encode("ascii")
    words = text.body(600)
    part = (
        "--%s\r\nContent-Type: application/octet-stream; name=\"data-%d.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"data-%d.bin\"\r\n\r\n"
        % (boundary, number, number)
    ).encode("ascii")
    tail = ("--%s--\r\n" % boundary).encode("ascii")
    room = size - len(head) - len(words) - len(part) - len(tail)
    # base64 in lines of 76 characters plus CRLF: 78 bytes for every 57 bytes of data.
    raw = max(57, room * 57 // 78)
    # Data that does not compress, drawn from the set's random numbers (SHAKE runs at C speed).
    data = hashlib.shake_256(rng.randbytes(16)).digest(raw)
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return head + words + part + encoded + tail


class Writer:
    def __init__(self, out):
        self.account = os.path.join(out, "account")
        self.eml = os.path.join(out, "eml")
        for d in (self.account, self.eml):
            if os.path.exists(d):
                shutil.rmtree(d)
            os.makedirs(d)
        self.manifest = []
        self.messages = 0
        self.bytes = 0
        self.dirs = []

    def folder(self, server_id, folder_type, name, inbox=False):
        directory = "f%s" % server_id
        self.manifest.append("%s\t0\t%d\t%s\t%s\n" % (server_id, folder_type, directory, name))
        account_dir = os.path.join(self.account, directory)
        eml_dir = self.eml if inbox else os.path.join(self.eml, name)
        os.makedirs(account_dir)
        os.makedirs(eml_dir, exist_ok=True)
        self.dirs += [account_dir, eml_dir]
        return account_dir, eml_dir

    def add(self, dirs, file_name, data):
        account_dir, eml_dir = dirs
        first = os.path.join(account_dir, file_name)
        with open(first, "wb") as f:
            f.write(data)
        second = os.path.join(eml_dir, file_name)
        try:
            os.link(first, second)
        except OSError:
            shutil.copyfile(first, second)
        self.messages += 1
        self.bytes += len(data)

    def finish(self):
        with open(os.path.join(self.account, "folders.txt"), "w") as f:
            f.writelines(self.manifest)
        # Dated as a mail store that was not just written: the local server lists a folder
        # changed within the last second again on every request.
        past = time.time() - 3600
        for d in self.dirs + [self.account, self.eml]:
            os.utime(d, (past, past))


def write_mix(w, rng, text):
    sizes = [rng.randint(2 * 1024, 20 * 1024) for _ in range(450)]
    sizes += [rng.randint(100 * 1024, 500 * 1024) for _ in range(48)]
    sizes += [n * 1000 * 1000 for n in (6, 9, 13, 16, 20)]
    rng.shuffle(sizes)
    inbox = w.folder("1", 2, "Inbox", inbox=True)
    for number, size in enumerate(sizes, 1):
        w.add(inbox, "%05d.eml" % number, message(rng, text, number, 1, size))


def write_folders(w, rng, text):
    for f in range(1, 41):
        dirs = w.folder(str(f), 2 if f == 1 else 12, "Inbox" if f == 1 else "Folder%02d" % f,
                        inbox=f == 1)
        for number in range(1, 51):
            w.add(dirs, "%05d.eml" % number,
                  message(rng, text, number, f, rng.randint(18 * 1024, 22 * 1024)))


def write_large(w, rng, text):
    inbox = w.folder("1", 2, "Inbox", inbox=True)
    w.add(inbox, "00001.eml", message(rng, text, 1, 1, 200 * 1000 * 1000))
    w.folder("2", 12, "Empty")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("set", choices=("mix", "folders", "large"))
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=25)
    args = parser.parse_args()
    rng = random.Random("%s-%d" % (args.set, args.seed))
    w = Writer(args.out)
    {"mix": write_mix, "folders": write_folders, "large": write_large}[args.set](w, rng, Text(rng))
    w.finish()
    print("%s: %d folders, %d messages, %d bytes"
          % (args.set, len(w.manifest), w.messages, w.bytes))


if __name__ == "__main__":
    sys.exit(main())
