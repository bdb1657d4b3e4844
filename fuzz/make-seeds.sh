#!/bin/sh
# Writes the seed corpora under fuzz/corpus/ from cut files made by a built
# dorva. Usage: fuzz/make-seeds.sh path/to/dorva
# The seeds are checked in; run this only to make them afresh.
set -eu
dorva=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sep='#-cut-#'

# Deterministic data of $1 bytes.
data() { head -c "$1" /dev/zero | tr '\0' 'x' | awk -v n="$1" 'BEGIN{srand(7)} {for(i=0;i<n;i++) printf "%c", 32+int(rand()*90)}'; }

# chop NAME OPTIONS...: chops $tmp/NAME in its own directory $tmp/NAME.d
chop() {
  name=$1; shift
  rm -rf "$tmp/$name.d"; mkdir "$tmp/$name.d"
  cp "$tmp/$name" "$tmp/$name.d/"
  (cd "$tmp/$name.d" && "$dorva" -Q "$@" "$name")
}

# set_seed FILE CONTROL CUTFILE...: control byte, then the cut files joined by $sep.
set_seed() {
  out=$1; control=$2; shift 2
  printf "\\$(printf %03o "$control")" > "$out"
  first=1
  for f in "$@"; do
    [ $first = 1 ] || printf '%s' "$sep" >> "$out"
    cat "$f" >> "$out"
    first=0
  done
}

h="$here/corpus/fuzz_header"; s="$here/corpus/fuzz_stitch"; o="$here/corpus/fuzz_options"
rv="$here/corpus/fuzz_recovery"; rb="$here/corpus/fuzz_rebuild"
rm -rf "$h" "$s" "$o" "$rv" "$rb"; mkdir -p "$h" "$s" "$o" "$rv" "$rb"

data 2500 > "$tmp/three.bin"; chop three.bin -c2
data 100 > "$tmp/small.txt"; chop small.txt
data 2048 > "$tmp/edge.dat"; chop edge.dat -c2
: > "$tmp/empty"; chop empty
data 1000 > "$tmp/one.bin"; chop one.bin -c1 -tnamed/out.bin

T=$tmp/three.bin.d
set_seed "$s/three-named-1" 0 $T/threeb01.dvp $T/threeb02.dvp $T/threeb03.dvp
set_seed "$s/three-named-2-debug" 9 $T/threeb01.dvp $T/threeb02.dvp $T/threeb03.dvp
set_seed "$s/three-gap" 4 $T/threeb01.dvp $T/threeb02.dvp $T/threeb03.dvp
set_seed "$s/three-target-is-cut-file" 16 $T/threeb01.dvp $T/threeb02.dvp $T/threeb03.dvp
set_seed "$s/small" 0 "$tmp/small.txt.d/smallt01.dvp"
set_seed "$s/header-only-last" 2 $tmp/edge.dat.d/edgeda01.dvp $tmp/edge.dat.d/edgeda02.dvp $tmp/edge.dat.d/edgeda03.dvp
set_seed "$s/empty" 8 "$tmp/empty.d/emptya01.dvp"
set_seed "$s/c1" 0 "$tmp/one.bin.d/onebin01.dvp"
# Placeholder counts in all but the last, as prompted mode leaves them.
cp $T/threeb01.dvp "$tmp/p1"; cp $T/threeb02.dvp "$tmp/p2"
printf 99 | dd of="$tmp/p1" bs=1 seek=37 conv=notrunc 2>/dev/null
printf 99 | dd of="$tmp/p2" bs=1 seek=37 conv=notrunc 2>/dev/null
set_seed "$s/placeholder-counts" 0 "$tmp/p1" "$tmp/p2" $T/threeb03.dvp
printf '\001not a cut file' > "$s/not-a-cut-file"

# Compact sets (control bit 5: header text up to its first 0x1A, then the
# data) with a few bytes of data in each cut file, made from the format.
python3 - "$s" "$sep" <<'PY'
import binascii, sys
out, sep = sys.argv[1], sys.argv[2].encode()
magic = b'#!/bin/sh\nexec dorva -v "$0" "$@"\n'
def cut_set(slices, counts, name=b'data.bin'):
    crc, files = 0xFFFF, []
    for i, (data, count) in enumerate(zip(slices, counts), 1):
        crc = binascii.crc_hqx(data, crc)
        files.append(magic + b'%02d\n%02d\n%010d\n0x%X\n%s\n\n\n\n\x1a' % (i, count, len(data), crc, name) + data)
    return files
def seed(path, control, files):
    open(out + '/' + path, 'wb').write(bytes([control]) + sep.join(files))
seed('compact-three', 32, cut_set([b'abc', b'def', b'gh'], [3, 3, 3]))
seed('compact-three-named-3-debug', 32 | 8 | 2, cut_set([b'abc', b'def', b'gh'], [3, 3, 3]))
seed('compact-placeholder-counts', 32, cut_set([b'abc', b'def', b'gh'], [99, 99, 3]))
seed('compact-header-only-last', 32 | 1, cut_set([b'ab', b'cd', b''], [3, 3, 3]))
seed('compact-gap', 32 | 4, cut_set([b'abc', b'def', b'gh'], [3, 3, 3]))
seed('compact-one', 32, cut_set([b'x' * 40], [1], b'out/y.bin'))
# Headers that disagree on the count of the set.
seed('compact-counts-disagree', 32 | 1, cut_set([b'ab', b'cd', b''], [4, 3, 3]))
PY

cp $T/threeb02.dvp "$h/cut-file"
head -c 1024 $T/threeb03.dvp > "$h/header"
cp "$tmp/p1" "$h/placeholder-count"
cp "$tmp/empty.d/emptya01.dvp" "$h/empty-set"
cp "$tmp/one.bin.d/onebin01.dvp" "$h/target-with-directory"
head -c 1024 $T/threeb01.dvp | sed 's/$/\r/' | head -c 1024 > "$h/crlf"
printf 'hello\n' > "$h/short"

printf -- '-v\0-c720\0BIG.DAT' > "$o/chop"
printf -- '-V\0-tout.bin\0-Sabc\0-P/tmp/x\0file.txt' > "$o/all-texts"
printf -- '-d\0-p\0-q\0abcdef01.dvp' > "$o/modes"
printf -- '-ddisk.img\0-pDIR\0-S\0-P\0ABCDEF07.DVP' > "$o/empty-texts"
printf -- '-c+5\0-c 12abc\0-c2097151\0x.1' > "$o/sizes"
printf -- '-c2097152' > "$o/too-large"
printf -- '-c100M\0-c1g\0-c1440k\0-c2047M\0-c1MB\0x.1' > "$o/units"
printf -- '-\0-Q\0a\0b' > "$o/stdin-and-two"
printf -- '-x\0file' > "$o/unknown"
printf -- '-r2\0-c2\0x.bin\0-r100\0abcdef01.dvr' > "$o/recovery"
printf -- '-v\0-t-\0--\0-odd\0--\0-c5' > "$o/double-dash"

# Recovery files (a control byte, then the file; control bit 0: compact,
# the header text up to its first 0x1A).
data 2500 > "$tmp/rec.bin"; chop rec.bin -c2 -r2
data 300 > "$tmp/short.bin"; chop short.bin -c5 -r1
: > "$tmp/none.bin"; chop none.bin -c2 -r1
compact() { python3 -c 'import sys; b = open(sys.argv[1], "rb").read(); e = b.find(b"\x1a"); sys.stdout.buffer.write(b[:e + 1] + b[1024:])' "$1"; }
{ printf '\000'; cat "$tmp/rec.bin.d/recbin01.dvr"; } > "$rv/three"
{ printf '\001'; compact "$tmp/rec.bin.d/recbin02.dvr"; } > "$rv/three-compact"
{ printf '\001'; compact "$tmp/short.bin.d/shortb01.dvr"; } > "$rv/one-short"
{ printf '\001'; compact "$tmp/none.bin.d/nonebi01.dvr"; } > "$rv/empty"
{ printf '\000'; head -c 1024 $T/threeb01.dvp; } > "$rv/cut-file-header"

# Harmed sets (a control byte, harms of three bytes, the separator, the data).
rebuild_seed() { { printf "$2"; printf '%s' "$sep"; data "$3"; } > "$rb/$1"; }
rebuild_seed clean-five '\001' 4500
rebuild_seed two-deleted '\001\001\000\000\004\000\000' 4500
rebuild_seed changed-after-deleted '\002\001\000\000\002\001\011' 6000
rebuild_seed truncated-last-named-recovery '\004\003\002\115' 3100
rebuild_seed damaged-recovery-file '\001\200\001\005\002\000\000' 4000
rebuild_seed header-harm-debug '\010\001\003\050' 2500
rebuild_seed too-many '\000\000\000\000\001\000\000' 2500
rebuild_seed empty '\000' 0
