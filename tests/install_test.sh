#!/bin/sh
# Installs the build into a temporary prefix and checks that the installed
# dorva, found on PATH as a cut file's header finds it, rebuilds a set when
# one of its cut files is run as a shell script.
#
# Usage: install_test.sh CMAKE BUILD_DIR
set -u

cmake=$1
build=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dorva-install.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$tmp/prefix
work=$tmp/work
elsewhere=$tmp/elsewhere
mkdir "$work" "$elsewhere" "$tmp/reference" || exit 1

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 </dev/null || {
    cat "$tmp/install.log" >&2
    fail "cmake --install into $prefix failed"
}

for f in bin/dorva share/man/man1/dorva.1 share/bash-completion/completions/dorva \
         share/doc/dorva/LICENSE; do
    [ -f "$prefix/$f" ] || fail "$f was not installed"
done
[ -x "$prefix/bin/dorva" ] || fail "bin/dorva is not executable"

# Only the prefix's bin in front of a minimal PATH: the cut files' header
# must find the installed program, and nothing from the build tree.
PATH=$prefix/bin:/usr/bin:/bin
export PATH
[ "$(command -v dorva)" = "$prefix/bin/dorva" ] || fail "dorva on PATH is $(command -v dorva)"

# Random bytes, a little over two cut files' worth of data at -c100
# (99 x 1024 data bytes each), so the set has three cut files.
head -c 250000 /dev/urandom >"$tmp/reference/random.bin" || exit 1
cp "$tmp/reference/random.bin" "$work/random.bin" || exit 1

cd "$work" || exit 1
dorva -c100 random.bin </dev/null >"$tmp/chop.out" 2>&1 || {
    cat "$tmp/chop.out" >&2
    fail "chopping random.bin failed"
}
for n in 01 02 03; do
    [ -f "random$n.dvp" ] || fail "cut file random$n.dvp is missing"
done
[ ! -e random04.dvp ] || fail "more cut files than expected"
rm random.bin

# Run cut file 1 from its own directory.
sh ./random01.dvp </dev/null >"$tmp/run1.out" 2>&1
status=$?
[ "$status" -eq 0 ] || {
    cat "$tmp/run1.out" >&2
    fail "sh ./random01.dvp ended with status $status"
}
cmp "$tmp/reference/random.bin" random.bin || fail "sh ./random01.dvp did not rebuild the original bytes"
rm random.bin

# Run cut file 2 by its absolute path from another directory: the set is
# read from the cut file's directory, the target lands in the current one.
cd "$elsewhere" || exit 1
sh "$work/random02.dvp" </dev/null >"$tmp/run2.out" 2>&1
status=$?
[ "$status" -eq 0 ] || {
    cat "$tmp/run2.out" >&2
    fail "sh $work/random02.dvp ended with status $status"
}
cmp "$tmp/reference/random.bin" random.bin || fail "sh $work/random02.dvp did not rebuild the original bytes"
[ ! -e "$work/random.bin" ] || fail "the target was written beside the cut files, not in the current directory"

echo "installed dorva rebuilt the set from a cut file run as a script"
