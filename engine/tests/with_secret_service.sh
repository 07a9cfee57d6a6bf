#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test program on a private session bus with GNOME Keyring's secret service, unlocked
# with a throw-away password in a temporary home folder: a real secret store that is nobody's.
# Usage (under dbus-run-session): with_secret_service.sh PROGRAM [ARGUMENTS...]
set -eu
home=$(mktemp -d)
trap 'if [ -n "${keyring:-}" ]; then kill "$keyring" 2>/dev/null || true; fi; rm -rf "$home"' EXIT
export HOME="$home"
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
printf 'throw-away' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon forks and then takes its name on the bus; wait for it (and remember its process,
# so that it ends with the test even should the bus outlive us).
for attempt in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  keyring=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
              2>/dev/null | awk '/uint32/ { print $2 }')
  [ -n "$keyring" ] && break
  sleep 0.25
done
if [ -z "$keyring" ]; then
  echo "GNOME Keyring's secret service did not start" >&2
  exit 1
fi
QUILLMERE_TEST_SECRET_SERVICE=1 "$@"
