#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# IMAP baseline for the download benchmarks: mbsync (isync) copies every message of a directory
# of .eml files from a private Dovecot on 127.0.0.1 into a maildir, with FSync no.
#
#   bench/imap_baseline.sh MESSAGE_DIR [RUNS]      default RUNS: 3
#   bench/imap_baseline.sh --serve MESSAGE_DIR
#
# Dovecot gets its own configuration, password file, maildir, base and state directories in a
# temporary directory and listens on a free loopback port only; it is stopped and everything is
# removed on exit. The account's INBOX holds MESSAGE_DIR/*.eml; each subdirectory NAME of
# MESSAGE_DIR becomes a folder NAME holding NAME/*.eml (empty if it has none). One untimed run
# warms Dovecot's indexes up; then every timed run copies all messages into a fresh, empty
# maildir and prints one line "seconds S MESSAGES".
#
# --serve runs no mbsync: it prints "port N" (the IMAP port; user "bench", password "bench",
# plain text, no TLS) once Dovecot answers and serves until its standard input ends or it gets
# SIGINT or SIGTERM, for benchmarks that run their own clients (bench/link_speed_vs_imap.sh).
set -euo pipefail

serve=no
if [ "${1:-}" = "--serve" ]; then
  serve=yes
  shift
fi
source_dir="${1:?usage: imap_baseline.sh [--serve] MESSAGE_DIR [RUNS]}"
runs="${2:-3}"
for tool in dovecot mbsync python3; do
  command -v "$tool" >/dev/null || { echo "imap baseline: $tool is missing (scripts/setup)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-imap-XXXXXX")"
chmod 755 "$work"
master_pid=""
reader_pid=""
cleanup() {
  if [ -n "$reader_pid" ]; then
    kill "$reader_pid" 2>/dev/null || true
  fi
  if [ -n "$master_pid" ] && kill -0 "$master_pid" 2>/dev/null; then
    kill "$master_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$master_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
uid="$(id -u)"
gid="$(id -g)"
if [ "$uid" -eq 0 ]; then
  # Dovecot serves no mail as root: the mail belongs to nobody then.
  internal_user=dovecot
  login_user=dovenull
  uid="$(id -u nobody)"
  gid="$(id -g nobody)"
else
  internal_user="$(id -un)"
  login_user="$(id -un)"
fi

# The account: every message a seen maildir file, the INBOX's at the top of the maildir, each
# other folder's in a maildir++ folder ".NAME".
mkdir -p "$work/mail/cur" "$work/mail/new" "$work/mail/tmp" "$work/run" "$work/state" "$work/home"
n=0
fill() { # $1: directory of .eml files, $2: maildir
  mkdir -p "$2/cur" "$2/new" "$2/tmp"
  for f in "$1"/*.eml; do
    [ -e "$f" ] || continue
    n=$((n + 1))
    cp "$f" "$2/cur/$((1700000000 + n)).M${n}P1.bench:2,S"
  done
}
fill "$source_dir" "$work/mail"
for d in "$source_dir"/*/; do
  [ -d "$d" ] || continue
  name="$(basename "$d")"
  fill "$d" "$work/mail/.$name"
  echo "$name" >> "$work/mail/subscriptions"
done
[ "$n" -gt 0 ] || { echo "imap baseline: no .eml files in $source_dir" >&2; exit 2; }
echo "bench:{PLAIN}bench::::::" > "$work/passwd"
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$uid:$gid" "$work/mail" "$work/home"
fi

cat > "$work/dovecot.conf" <<EOF
protocols = imap
listen = 127.0.0.1
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = $internal_user
default_login_user = $login_user
first_valid_uid = 0
mail_location = maildir:$work/mail
mail_fsync = never
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $work/passwd
}
userdb {
  driver = static
  args = uid=$uid gid=$gid home=$work/home
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
}
EOF

dovecot -F -c "$work/dovecot.conf" &
master_pid=$!
for _ in $(seq 100); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
    break
  fi
  kill -0 "$master_pid" 2>/dev/null || { cat "$work/dovecot.log" >&2 || true; exit 1; }
  sleep 0.1
done

if [ "$serve" = yes ]; then
  echo "port $port"
  # Until whoever started this closes our standard input, or stops us: a reader in the
  # background, so that a signal's trap runs at once.
  exec 3<&0
  cat <&3 > /dev/null &
  reader_pid=$!
  wait "$reader_pid" || true
  exit 0
fi

run_mbsync() { # $1: destination maildir root
  mkdir -p "$1"
  cat > "$work/mbsyncrc" <<EOF
FSync no

IMAPAccount bench
Host 127.0.0.1
Port $port
User bench
Pass bench
SSLType None
AuthMechs PLAIN

IMAPStore remote
Account bench

MaildirStore local
Path $1/
Inbox $1/INBOX

Channel copy
Far :remote:
Near :local:
Patterns INBOX
Create Near
Sync Pull
SyncState *
EOF
  if ! mbsync -q -c "$work/mbsyncrc" copy; then
    tail -n 20 "$work/dovecot.log" >&2 || true
    exit 1
  fi
}

run_mbsync "$work/out-warm-up"
for r in $(seq "$runs"); do
  start=$(date +%s.%N)
  run_mbsync "$work/out-$r"
  end=$(date +%s.%N)
  copied=$(find "$work/out-$r/INBOX/cur" "$work/out-$r/INBOX/new" -type f | wc -l)
  python3 -c "print('seconds %.4f %d' % ($end - $start, $copied))"
  rm -rf "$work/out-$r"
done
