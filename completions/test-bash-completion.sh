#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Drives the bash completion of quillmere-backup the way bash does on Tab: the words and the
# cursor's word in COMP_WORDS/COMP_CWORD, the function called, COMPREPLY read back.
# Usage: test-bash-completion.sh COMPLETION_FILE
set -uo pipefail
source "$1" || exit 1

failures=0
# complete WORD... : the completions offered for the last word, one per line, sorted.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _quillmere_backup quillmere-backup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect "WHAT" "EXPECTED (one per line)" WORD...
expect() {
    local what=$1 expected=$2
    shift 2
    local got
    got=$(complete_words "$@")
    if [[ $got != "$expected" ]]; then
        printf 'FAIL %s\n  words: %s\n  expected:\n%s\n  got:\n%s\n' "$what" "$*" "$expected" "$got"
        failures=$((failures + 1))
    else
        printf 'ok   %s\n' "$what"
    fi
}
# expect_has "WHAT" ITEM WORD... : ITEM is among the completions.
expect_has() {
    local what=$1 item=$2
    shift 2
    if complete_words "$@" | grep -qxF -- "$item"; then
        printf 'ok   %s\n' "$what"
    else
        printf 'FAIL %s: %s not offered for: %s\n' "$what" "$item" "$*"
        failures=$((failures + 1))
    fi
}

expect_has "options include --classes" --classes quillmere-backup --
expect "option prefix" $'--classes\n--config' quillmere-backup --c
expect "every class after --classes" $'calendar\ncontacts\nmail\ntasks' quillmere-backup --classes ""
expect "class prefix" $'calendar\ncontacts' quillmere-backup --classes c
expect "the next class of a list" $'mail,calendar\nmail,contacts' quillmere-backup --classes mail,c
expect "classes already given are not offered" $'mail,tasks,calendar\nmail,tasks,contacts' \
    quillmere-backup --classes mail,tasks,
expect "after --classes=" $'calendar\ncontacts' quillmere-backup --classes = c
expect "protocol versions" $'14.0\n14.1' quillmere-backup --protocol 14
expect "nothing to guess for an address" "" quillmere-backup --user ""

# The destination: directories only.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/Mail" && touch "$scratch/Mailbox.txt"
expect "a destination is a directory" "$scratch/Mail" quillmere-backup -u me@example.com "$scratch/Ma"

exit $((failures > 0))
