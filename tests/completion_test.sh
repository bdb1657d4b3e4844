#!/bin/bash
# Checks the bash completion for dorva: it offers exactly the options that
# `dorva -h` lists, completes a file argument with cut files when there are
# any and with any file otherwise, and completes a -P value with
# directories.
#
# Usage: completion_test.sh COMPLETION_FILE DORVA
set -u

completion=$1
dorva=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# shellcheck source=/dev/null
. "$completion" || fail "$completion does not load"
[[ $(complete -p dorva 2>/dev/null) == *"-F _dorva"* ]] || fail "no completion is registered for dorva"

# Completes the last of the words given and prints the candidates sorted,
# one a line.
candidates() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _dorva
    if [[ ${#COMPREPLY[@]} -gt 0 ]]; then
        printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
    fi
}

# The option letters of the usage text, from its lines "   -x<tab>..." and
# "   -cN<tab>...".
usage_options=$("$dorva" -h 2>&1 </dev/null | sed -n 's/^ *\(-[A-Za-z]\)[A-Z]*\t.*/\1/p' | LC_ALL=C sort)
[[ -n $usage_options ]] || fail "dorva -h lists no options"
offered=$(candidates dorva -)
[[ $offered == "$usage_options" ]] ||
    fail "options offered differ from dorva -h: offered [$(echo $offered)], usage [$(echo $usage_options)]"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dorva-completion.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
mkdir cuts plain cuts/sub
touch cuts/bigdat01.dvp cuts/BIGDAT02.DVP cuts/notes.txt plain/big.dat plain/notes.txt

cd "$tmp/cuts" || exit 1
got=$(candidates dorva "")
want=$(printf '%s\n' BIGDAT02.DVP bigdat01.dvp sub | LC_ALL=C sort)
[[ $got == "$want" ]] || fail "file argument among cut files: got [$(echo $got)], want [$(echo $want)]"

cd "$tmp/plain" || exit 1
got=$(candidates dorva -v "")
want=$(printf '%s\n' big.dat notes.txt)
[[ $got == "$want" ]] || fail "file argument without cut files: got [$(echo $got)], want [$(echo $want)]"

cd "$tmp" || exit 1
got=$(candidates dorva -Pcu)
[[ $got == "-Pcuts/" ]] || fail "-P value: got [$got], want [-Pcuts/]"

echo "bash completion offers dorva's options and files"
