#!/bin/bash
# Checks the bash completion for dorva: it offers exactly the options that
# `dorva -h` lists, the units of a -c size, completes a file argument with
# cut files when there are any and with any file otherwise, completes a
# -P value with directories, offers -t- and takes every word after "--" for
# a file.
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

# The options of the usage text, from its lines "   -x<tab>...",
# "   -cN<tab>..." and "   --word<tab>...".
usage_options=$("$dorva" -h 2>&1 </dev/null |
    sed -n -e 's/^ *\(-[A-Za-z]\)[A-Z]*\t.*/\1/p' -e 's/^ *\(--[a-z]*\)\t.*/\1/p' | LC_ALL=C sort)
[[ -n $usage_options ]] || fail "dorva -h lists no options"
offered=$(candidates dorva -)
[[ $offered == "$usage_options" ]] ||
    fail "options offered differ from dorva -h: offered [$(echo $offered)], usage [$(echo $usage_options)]"
[[ $usage_options == *--help*--version* ]] || fail "dorva -h lists no --help and --version"
got=$(candidates dorva --)
[[ $got == "$(printf '%s\n' --check --help --list --repair --version)" ]] || fail "long options: got [$(echo $got)]"

# A size is offered its units, as the usage text names them.
"$dorva" -h 2>&1 </dev/null | grep -q 'K (the default), M or G' || fail "dorva -h names no units"
got=$(candidates dorva -c100)
[[ $got == "$(printf '%s\n' -c100G -c100K -c100M)" ]] || fail "-c units: got [$(echo $got)]"
got=$(candidates dorva -c100M)
[[ -z $got ]] || fail "a size with its unit: got [$(echo $got)]"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dorva-completion.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
mkdir cuts plain cuts/sub
touch cuts/bigdat01.dvp cuts/BIGDAT02.DVP cuts/bigdat01.dvr cuts/notes.txt plain/big.dat plain/notes.txt

cd "$tmp/cuts" || exit 1
got=$(candidates dorva "")
want=$(printf '%s\n' BIGDAT02.DVP bigdat01.dvp bigdat01.dvr sub | LC_ALL=C sort)
[[ $got == "$want" ]] || fail "file argument among cut files: got [$(echo $got)], want [$(echo $want)]"

cd "$tmp/plain" || exit 1
got=$(candidates dorva -v "")
want=$(printf '%s\n' big.dat notes.txt)
[[ $got == "$want" ]] || fail "file argument without cut files: got [$(echo $got)], want [$(echo $want)]"

# -t- is standard output; after "--" a word that begins with "-" is a file.
got=$(candidates dorva -t-)
[[ $got == "-t-" ]] || fail "-t-: got [$(echo $got)]"
touch -- -odd -other
got=$(candidates dorva -- -o)
want=$(printf '%s\n' -odd -other)
[[ $got == "$want" ]] || fail "after --: got [$(echo $got)], want [$(echo $want)]"
got=$(candidates dorva -v -- -v "")
want=$(printf '%s\n' -odd -other big.dat notes.txt | LC_ALL=C sort)
[[ $got == "$want" ]] || fail "any file after --: got [$(echo $got)], want [$(echo $want)]"

cd "$tmp" || exit 1
got=$(candidates dorva -Pcu)
[[ $got == "-Pcuts/" ]] || fail "-P value: got [$got], want [-Pcuts/]"

echo "bash completion offers dorva's options and files"
