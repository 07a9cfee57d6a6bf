#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command inside the current (private) session bus with a GNOME Keyring of its own,
# unlocked, in a temporary home: the desktop's secret store, without touching the user's.
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
printf 'quillmere-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
QUILLMERE_TEST_KEYRING=1 "$@"
