#!/bin/bash
# Times dorva against the plain tools that do the same work and against the
# machine's floors, in one run with the commands alternating, and prints the
# medians, their ratios and the memory dorva used:
#   chop:    dorva -cK FILE               against  split -b (the same pieces)
#   stitch:  dorva -tOUT FILE01.dvp       against  cat pieces > joined
#   floors:  dd bs=1M if=FILE of=copy     (one stream: read the cached input, write a new file)
#            dd bs=1M if=/dev/zero of=new (writing a new file alone)
#            cat FILE > /dev/null         (reading the cached input alone)
#   overwrite: a chop over the set it has just made, against a fresh chop;
#            a stitch with -f over a target that holds other bytes (the one
#            it has just made, a byte shorter), against a fresh stitch; and a
#            stitch beside a target that holds the same bytes, which it
#            leaves as it is, against a fresh stitch
#   recovery files: dorva -cK -r2 FILE against the chop without them, and a
#            stitch of that set with cut files 3 and the middle one deleted,
#            which rebuilds them, against the clean stitch
#   set tools: --check of the whole -r2 set against a stitch of it into
#            /dev/null, --list of it, and --repair of the two deleted cut
#            files against the stitch that rebuilds them
# Every command runs on all cores and again on two (taskset -c 0,1), from a
# page cache that holds its inputs and nothing else (and, for the overwrite
# case, the files written over). Peak RSS
# comes from /usr/bin/time; peak anonymous memory from sampling
# /proc/PID/status (RssAnon) in runs of their own, which are not timed.
#
# Usage: bench/bench.sh [-m MiB] [-r rounds] [-c K] [-d dir] [-s] [path/to/dorva]
#   -m  MiB of random data (default 1024)     -r  rounds (default 5)
#   -c  cut-file size in K (default 16384)    -d  scratch directory (default $TMPDIR or /tmp)
#   -s  also time a chop, a stitch and a dd copy of 256 MiB, 1 GiB and 4 GiB
#       with 64 MiB cut files (a set holds at most 99), to show how time
#       grows with size
set -euo pipefail

mib=1024 rounds=5 k=16384 base=${TMPDIR:-/tmp} scale=0 settle=3
while getopts 'm:r:c:d:s' opt; do
  case $opt in
    m) mib=$OPTARG ;;
    r) rounds=$OPTARG ;;
    c) k=$OPTARG ;;
    d) base=$OPTARG ;;
    s) scale=1 ;;
    *) sed -n '/^# Usage/,/^set /p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
dorva=$(realpath "${1:-build/dorva}")
[ -x "$dorva" ] || { echo "bench: no program at $dorva" >&2; exit 2; }
command -v taskset >/dev/null || { echo "bench: taskset (util-linux) is needed" >&2; exit 2; }

work=$(mktemp -d "$base/dorva-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
need=$(( (mib * 7 + (scale ? 4096 * 4 + 512 : 0)) * 1024 ))
avail=$(df -Pk . | awk 'NR == 2 { print $4 }')
[ "$avail" -gt "$need" ] || { echo "bench: $work needs about $((need / 1024)) MiB free" >&2; exit 2; }

piece=$(( (k - 1) * 1024 ))   # data bytes per cut file
echo "dorva: $dorva"
echo "scratch: $work ($(df -PT . | awk 'NR == 2 { print $2 }'), $(nproc) cores)"
echo "making $mib MiB of random bytes; cut files of ${k}K"
head -c $((mib * 1024 * 1024)) /dev/urandom > bigdat.bin

# The page cache holds what the next command reads and nothing else: every
# file of the run is dropped from it (dd's nocache), then the command's
# inputs are read once. Every command thus starts from the same state, with
# room in memory, whatever ran before it.
outputs() { ls bigdat??.dvp x?? joined bigdat.out copy.bin new.bin r2/* 2>/dev/null || true; }
prepare() {
  sync
  local f keep=" $* "
  for f in bigdat.bin $(outputs); do
    [[ $keep == *" $f "* ]] || dd if="$f" iflag=nocache count=0 status=none
  done
  [ $# -eq 0 ] || cat "$@" > /dev/null
}

# Runs "$@" and appends "seconds peak-RSS-KiB" to the file $out. Dirty data
# of the previous command is written back first (prepare), so no command
# pays for another's.
now() { date +%s%N; }
timed() {
  local out=$1; shift
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o rss.out "$@" >/dev/null
  t1=$(now)
  echo "$(awk "BEGIN { printf \"%.4f\", ($t1 - $t0) / 1e9 }") $(tail -1 rss.out)" >> "$out"
}

# The commands, each preceded by what it needs; "$pin" is empty or
# "taskset -c 0,1".
run_round() {
  local tag=$1; shift
  local -a pin=("$@")
  # The blocks of deleted files go back to the file system (and, on a disk
  # mounted with discard, to the device) for a while after the deletion:
  # that work is left to end before anything is timed.
  rm -f bigdat??.dvp x?? joined bigdat.out copy.bin new.bin
  sync; sleep "$settle"
  prepare bigdat.bin; timed "$tag.chop" "${pin[@]}" "$dorva" -c"$k" bigdat.bin
  prepare bigdat.bin; timed "$tag.split" "${pin[@]}" split -b "$piece" bigdat.bin
  prepare bigdat.bin; timed "$tag.ddcopy" "${pin[@]}" dd bs=1M if=bigdat.bin of=copy.bin status=none
  prepare bigdat.bin bigdat??.dvp; timed "$tag.rechop" "${pin[@]}" "$dorva" -c"$k" bigdat.bin
  prepare bigdat.bin; timed "$tag.catread" "${pin[@]}" cat bigdat.bin
  prepare bigdat??.dvp; timed "$tag.stitch" "${pin[@]}" "$dorva" -tbigdat.out bigdat01.dvp
  prepare x??; timed "$tag.catjoin" "${pin[@]}" sh -c 'cat x?? > joined'
  prepare; timed "$tag.ddwrite" "${pin[@]}" dd bs=1M if=/dev/zero of=new.bin count="$mib" status=none
  truncate -s -1 bigdat.out
  prepare bigdat??.dvp bigdat.out; timed "$tag.restitch" "${pin[@]}" "$dorva" -f -tbigdat.out bigdat01.dvp
  cmp -s bigdat.bin bigdat.out || { echo "bench: the stitched file differs from the input" >&2; exit 1; }
  prepare bigdat??.dvp bigdat.out; timed "$tag.samestitch" "${pin[@]}" "$dorva" -tbigdat.out bigdat01.dvp
  cmp -s bigdat.bin joined || { echo "bench: the joined pieces differ from the input" >&2; exit 1; }
  # A set with two recovery files, in r2/, and a stitch that rebuilds two of
  # its cut files.
  rm -rf r2 bigdat.out; mkdir r2; sync
  prepare bigdat.bin
  timed "$tag.chopr2" "${pin[@]}" sh -c 'cd r2 && exec "$0" -c"$1" -r2 ../bigdat.bin' "$dorva" "$k"
  prepare r2/*
  timed "$tag.devnull" "${pin[@]}" "$dorva" -q -t/dev/null r2/bigdat01.dvp
  prepare r2/*
  timed "$tag.check" "${pin[@]}" "$dorva" -q --check r2/bigdat01.dvp
  prepare r2/*
  timed "$tag.list" "${pin[@]}" "$dorva" --list r2/bigdat01.dvp
  local n lost
  n=$(ls r2/bigdat??.dvp | wc -l)
  lost="r2/bigdat$(printf %02d $(( (n + 1) / 2 ))).dvp"
  rm -f r2/bigdat03.dvp "$lost"
  prepare r2/*
  timed "$tag.rebuild" "${pin[@]}" sh -c 'cd r2 && exec "$0" -q -t../bigdat.out bigdat01.dvp' "$dorva"
  cmp -s bigdat.bin bigdat.out || { echo "bench: the rebuilt file differs from the input" >&2; exit 1; }
  rm -f r2/bigdat03.dvp "$lost"; sync
  prepare r2/*
  timed "$tag.repair" "${pin[@]}" "$dorva" -Q --repair r2/bigdat01.dvp
  "$dorva" -Q --check r2/bigdat01.dvp || { echo "bench: the repaired set is not whole" >&2; exit 1; }
}

for round in $(seq "$rounds"); do
  run_round all
  run_round two taskset -c 0,1
  printf 'round %d: chop %s s, split %s s, stitch %s s, cat %s s\n' "$round" \
    "$(tail -1 all.chop | cut -d' ' -f1)" "$(tail -1 all.split | cut -d' ' -f1)" \
    "$(tail -1 all.stitch | cut -d' ' -f1)" "$(tail -1 all.catjoin | cut -d' ' -f1)"
done

median() {
  cut -d' ' -f1 "$1" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak() { cut -d' ' -f2 "$1" | sort -n | tail -1; }
ratio() { awk "BEGIN { printf \"%.2f\", $(median "$1") / $(median "$2") }"; }
sec() { awk "BEGIN { printf \"%.3f\", $(median "$1") }"; }

# Peak anonymous memory (and peak RSS, VmHWM) of one run, sampled every few
# milliseconds from /proc; prints "anon-KiB hwm-KiB".
sample_memory() {
  "$@" >/dev/null 2>&1 &
  local pid=$! anon=0 hwm=0 a h
  while read -r a h < <(awk '/^RssAnon:/ { a = $2 } /^VmHWM:/ { h = $2 } END { print a + 0, h + 0 }' \
                          "/proc/$pid/status" 2>/dev/null); do
    [ "$h" -gt 0 ] || break
    [ "$a" -gt "$anon" ] && anon=$a
    [ "$h" -gt "$hwm" ] && hwm=$h
    sleep 0.002
  done
  wait "$pid"
  echo "$anon $hwm"
}
rm -f bigdat??.dvp bigdat.out
prepare bigdat.bin
read -r chop_anon chop_hwm < <(sample_memory "$dorva" -c"$k" bigdat.bin)
prepare bigdat??.dvp
read -r stitch_anon stitch_hwm < <(sample_memory "$dorva" -tbigdat.out bigdat01.dvp)

row() {  # label, dorva file, peer file, target
  printf '| %s | %s s | %s s | %s | %s s | %s s | %s | %s |\n' "$1" \
    "$(sec "all.$2")" "$(sec "all.$3")" "$(ratio "all.$2" "all.$3")" \
    "$(sec "two.$2")" "$(sec "two.$3")" "$(ratio "two.$2" "two.$3")" "$4"
}
echo
echo "medians of $rounds rounds, $mib MiB, ${k}K cut files; all cores ($(nproc)), then two (taskset -c 0,1):"
echo
echo "| dorva against | dorva | peer | ratio | dorva, 2 cores | peer, 2 cores | ratio, 2 cores | target (all / 2) |"
echo "|---|---|---|---|---|---|---|---|"
row "chop / \`split -b\`" chop split "0.5 / 0.8"
row "stitch / \`cat\` pieces" stitch catjoin "0.6 / 0.85"
row "chop / \`dd\` copy" chop ddcopy "0.8"
row "stitch / \`dd\` copy" stitch ddcopy "1.1"
row "chop / \`dd\` write" chop ddwrite ""
row "stitch / \`dd\` write" stitch ddwrite ""
row "chop / \`cat\` read" chop catread ""
row "stitch / \`cat\` read" stitch catread ""
row "chop over its set / fresh chop" rechop chop "1.3"
row "stitch -f over its target / fresh stitch" restitch stitch ""
row "stitch beside the same bytes / fresh stitch" samestitch stitch ""
row "chop \`-r2\` / chop" chopr2 chop "1.25"
row "stitch rebuilding 2 cut files / clean stitch" rebuild stitch "2"
row "\`--check\` of the \`-r2\` set / stitch into /dev/null" check devnull "1"
row "\`--list\` of it / stitch into /dev/null" list devnull ""
row "\`--repair\` of 2 cut files / stitch rebuilding them" repair rebuild ""
echo
printf 'peak RSS (largest of all timed runs): chop %s KiB, re-chop %s KiB, stitch %s KiB, re-stitch %s KiB, chop -r2 %s KiB, rebuild %s KiB\n' \
  "$(peak all.chop)" "$(peak all.rechop)" "$(peak all.stitch)" "$(peak all.restitch)" "$(peak all.chopr2)" \
  "$(peak all.rebuild)"
printf 'sampled (one run each): chop anonymous %s KiB, peak RSS %s KiB; stitch anonymous %s KiB, peak RSS %s KiB\n' \
  "$chop_anon" "$chop_hwm" "$stitch_anon" "$stitch_hwm"

if [ "$scale" = 1 ]; then
  rm -f bigdat* x?? joined copy.bin new.bin
  echo
  echo "growth with size, 64 MiB cut files (-c65536), medians of $rounds rounds, all cores:"
  echo
  echo "| MiB | chop | s per GiB | stitch | s per GiB | \`dd\` copy | s per GiB | chop peak RSS | stitch peak RSS |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for size in 256 1024 4096; do
    rm -f growth.* growth??.dvp growth.out growth.copy
    head -c $((size * 1024 * 1024)) /dev/urandom > growth.bin
    for round in $(seq "$rounds"); do
      rm -f growth??.dvp growth.out growth.copy
      sync; sleep "$settle"
      dd if=growth.bin iflag=nocache count=0 status=none; cat growth.bin > /dev/null
      timed growth.chop "$dorva" -c65536 growth.bin
      sync; dd if=growth.bin iflag=nocache count=0 status=none
      timed growth.stitch "$dorva" -tgrowth.out growth01.dvp
      sync; cat growth.bin > /dev/null
      timed growth.ddcopy dd bs=1M if=growth.bin of=growth.copy status=none
    done
    cmp -s growth.bin growth.out || { echo "bench: the stitched file differs from the input" >&2; exit 1; }
    printf '| %d | %s s | %s | %s s | %s | %s s | %s | %s KiB | %s KiB |\n' "$size" \
      "$(sec growth.chop)" "$(awk "BEGIN { printf \"%.3f\", $(median growth.chop) * 1024 / $size }")" \
      "$(sec growth.stitch)" "$(awk "BEGIN { printf \"%.3f\", $(median growth.stitch) * 1024 / $size }")" \
      "$(sec growth.ddcopy)" "$(awk "BEGIN { printf \"%.3f\", $(median growth.ddcopy) * 1024 / $size }")" \
      "$(peak growth.chop)" "$(peak growth.stitch)"
    rm -f growth.bin growth??.dvp growth.out growth.copy
  done
fi
