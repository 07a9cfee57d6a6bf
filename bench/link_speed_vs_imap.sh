#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Quillmere's command next to mbsync + Dovecot, both over the same delayed link.
#
#   bench/link_speed_vs_imap.sh [--quick] [--pairs N] [--build-dir DIR] [--no-build]
#                               [--cases mix,folders,large] [--handshake] [--no-reference]
#                               [--seed N]
#
# The whole quillmere-backup process (default settings: fsync on, two requests at once) backs
# an account up from quillmere-localserver over plain HTTP on 127.0.0.1; mbsync
# copies the same messages (the same bytes) from a private Dovecot (bench/imap_baseline.sh
# --serve) over plain IMAP into a maildir. Both go through quillmere-delay-proxy
# (bench/delay_proxy.cpp), which holds every byte for half the round trip in each direction
# and caps nothing. Each run starts from an empty destination (mbsync: an empty maildir, so a
# fresh state) after the disk has written what the run before left; one untimed run of each
# side first lets the servers read their messages. Then pairs, the sides alternating
# (quillmere mbsync quillmere mbsync ...), 5 by default, 1 with --quick; the figures are the
# whole processes' wall seconds, user+sys CPU and peak RSS (wait4), and medians:
#
#   1. the mix: 503 messages in the Inbox, 2-20 KB mostly, 48 of 100-500 KB, 5 of 6-20 MB,
#      84 MB (bench/link_mail.py, fixed seed), at 200 ms round trip (target: wall ratio
#      quillmere/mbsync <= 1.2) and at 50 ms (<= 1.1);
#   2. 40 folders x 50 messages of about 20 KB, through the proxy with no delay (targets: wall
#      ratio <= 1.0, CPU ratio <= 2.0);
#   3. one message of 200 MB (and an empty folder), through the proxy with no delay (target:
#      wall ratio <= 1.1; quillmere's peak RSS at most 64 MB above that of the same command
#      downloading only the empty folder; mbsync's peak RSS printed).
#
# mbsync runs with FSync no in cases 1 and 2, the way the targets were set (quillmere-backup
# still syncs every batch it commits), and with FSync yes in case 3. Cases 1 and 2 also run
# mbsync with FSync yes as a third side of each round and print the ratios against it for
# reference (--no-reference leaves it out): on a disk with slow syncs that, more than the link,
# sets mbsync's pace.
#
# It starts with a check of the link: small exchanges straight over loopback and through the
# proxy at each delay used, so that what the proxy adds of its own is seen. It prints its
# figures and ratios against the targets and asserts nothing. The message sets are written
# once into BUILD/link-mail and written again when bench/link_mail.py changes.
#
# Builds quillmere-backup, quillmere-localserver and quillmere-delay-proxy first, in
# $QUILLMERE_BENCH_DIR or build-bench (release, as scripts/bench), or in --build-dir DIR; with
# --no-build it uses what DIR holds. Needs what scripts/setup installs (dovecot, mbsync,
# python3). A full run takes 10 to 20 minutes on two cores, depending on how busy they are
# (--quick: about a third of that).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILLMERE_BENCH_DIR:-$here/build-bench}"
build_it=yes
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="${2:?--build-dir needs a directory}"; shift 2 ;;
    --no-build) build_it=no; shift ;;
    --quick|--handshake|--no-reference) pass+=("$1"); shift ;;
    --pairs|--cases|--seed) pass+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d;s/^# \{0,1\}//'; exit 0 ;;
    *) echo "link_speed_vs_imap.sh: unknown option $1 (--help)" >&2; exit 2 ;;
  esac
done

for tool in dovecot mbsync python3; do
  command -v "$tool" >/dev/null || { echo "link bench: $tool is missing (scripts/setup)" >&2; exit 2; }
done
if [ "$build_it" = yes ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
    --target quillmere-backup quillmere-localserver quillmere-delay-proxy
fi
exec python3 "$here/bench/link_speed_vs_imap.py" --build "$build" "${pass[@]}"
