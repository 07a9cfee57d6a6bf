#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds one manual page from its scdoc source.

    build-page.py SCDOC SOURCE OUTPUT DATE_EPOCH

scdoc turns SOURCE into roff dated with the release (SOURCE_DATE_EPOCH). The paragraph marks
scdoc puts where a heading already starts a paragraph, or where no text follows, are dropped,
and one just before the end of an indented block moves after it: mandoc's lint warns about
each. The page is written to OUTPUT and, compressed as Debian wants manual pages (gzip -9, no
name, no time stamp), to OUTPUT.gz.
"""
import gzip
import os
import re
import subprocess
import sys

STARTS_BLOCK = re.compile(r"^\.(SH|SS|TH|P|PP|RS)( |$)")
ENDS_PARAGRAPH = re.compile(r"^\.(SH|SS|P|PP|RE|TP)( |$)")


def tidy(lines):
    # A mark just before the end of an indented block belongs after it: the text that follows
    # the block starts a paragraph of its own.
    lines = list(lines)
    for index in range(len(lines) - 1):
        if lines[index] == ".P" and lines[index + 1] == ".RE":
            lines[index], lines[index + 1] = ".RE", ".P"
    kept = []
    for index, line in enumerate(lines):
        if line == ".P":
            previous = kept[-1] if kept else ""
            following = lines[index + 1] if index + 1 < len(lines) else ""
            if STARTS_BLOCK.match(previous) or ENDS_PARAGRAPH.match(following) or not following:
                continue
        kept.append(line)
    return kept


def main():
    scdoc, source, output, epoch = sys.argv[1:5]
    environment = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    with open(source, "rb") as f:
        roff = subprocess.run([scdoc], stdin=f, check=True, capture_output=True,
                              env=environment).stdout.decode("utf-8")
    page = "\n".join(tidy(roff.rstrip("\n").split("\n"))) + "\n"
    with open(output, "w", encoding="utf-8") as f:
        f.write(page)
    with open(output + ".gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
            f.write(page.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
