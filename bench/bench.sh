#!/bin/bash
# Times dorva against the plain tools that do the same work and against the
# machine's floor, in one run with the commands alternating, and prints for
# each pair the medians and the ratio of the two (the median of the rounds'
# ratios, and their smallest and largest), with the memory dorva used:
#   floor:   cat FILE > copy              (one stream: read the cached input,
#                                          write a new file), and dd bs=128K
#                                          beside it; and the write alone, dd
#                                          from /dev/zero in 1 MiB blocks, what
#                                          any program that writes one file
#                                          pays at the least
#   chop:    dorva -cK FILE               against the floor, and split -b (the
#                                          same pieces)
#   stitch:  dorva -tOUT FILE01.dvp       against the floor, and cat pieces > out
#   pipe:    cat FILE | dorva -cK         against cat FILE | split -b, and the
#                                          pipe chop on all cores against one
#   replace: a chop over the set it has just made, against a fresh chop;
#            a stitch with -f over a target that holds other bytes (the one
#            it has just made, a byte shorter), against a fresh stitch; and a
#            stitch beside a target that holds the same bytes, which it
#            leaves as it is, against a fresh stitch; and the rm of a file
#            of that size, which the replacing stitch also has to wait for
#   recovery files: dorva -cK -r2 FILE against the chop without them, a
#            stitch of that whole set (every block checked against the
#            recovery files' block table) against the stitch of the set
#            without them, and a stitch of it with cut files 3 and the
#            middle one deleted, which rebuilds them, against the clean stitch
#   set tools: --check of the whole -r2 set against a stitch of it into
#            /dev/null, --list of it, and --repair of the two deleted cut
#            files against the stitch that rebuilds them
# Every command runs on all cores and again on one (taskset -c 0), from a
# page cache that holds its inputs and nothing else (and, for the replacing
# stitch, the file written over). A warm-up round comes first and is not
# counted. Peak RSS comes from /usr/bin/time; peak anonymous memory from
# sampling /proc/PID/status (RssAnon) in runs of their own, which are not
# timed.
#
# Usage: bench/bench.sh [-m MiB] [-r rounds] [-c K] [-d dir] [-s] [path/to/dorva]
#   -m  MiB of random data (default 1024)     -r  rounds (default 5)
#   -c  cut-file size in K (default 16384)    -d  scratch directory (default $TMPDIR or /tmp)
#   -s  also time a chop, a stitch and a cat copy of 256 MiB, 1 GiB and 4 GiB
#       with 64 MiB cut files (a set holds at most 99), to show how time
#       and memory grow with size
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
need=$(( (mib * 8 + (scale ? 4096 * 4 + 512 : 0)) * 1024 ))
avail=$(df -Pk . | awk 'NR == 2 { print $4 }')
[ "$avail" -gt "$need" ] || { echo "bench: $work needs about $((need / 1024)) MiB free" >&2; exit 2; }

piece=$(( (k - 1) * 1024 ))   # data bytes per cut file
echo "dorva: $dorva"
echo "scratch: $work ($(df -PT . | awk 'NR == 2 { print $2 }'), $(nproc) cores)"
echo "making $mib MiB of random bytes; cut files of ${k}K"
head -c $((mib * 1024 * 1024)) /dev/urandom > bigdat.bin
mkdir pipe

# The page cache holds what the next command reads and nothing else: every
# file of the run is dropped from it (dd's nocache), then the command's
# inputs are read once. Every command thus starts from the same state, with
# room in memory, whatever ran before it.
outputs() { ls bigdat??.dvp x?? joined bigdat.out copy.bin r2/* pipe/* 2>/dev/null || true; }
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

# The deleted files' blocks go back to the file system (and, on a disk
# mounted with discard, to the device) for a while after the deletion: that
# work is left to end before anything is timed.
settle_down() { sync; sleep "$settle"; }

# The commands of one round, each preceded by what it needs; "$pin" is
# empty or "taskset -c 0".
run_round() {
  local tag=$1; shift
  local -a pin=("$@")
  rm -f bigdat??.dvp x?? joined bigdat.out copy.bin pipe/*
  settle_down
  prepare bigdat.bin; timed "$tag.catcopy" "${pin[@]}" sh -c 'cat bigdat.bin > copy.bin'
  prepare bigdat.bin; timed "$tag.chop" "${pin[@]}" "$dorva" -c"$k" bigdat.bin
  prepare bigdat.bin; timed "$tag.split" "${pin[@]}" split -b "$piece" bigdat.bin
  rm -f copy.bin; settle_down
  prepare bigdat.bin; timed "$tag.dd128" "${pin[@]}" dd bs=128K if=bigdat.bin of=copy.bin status=none
  rm -f copy.bin; settle_down
  prepare; timed "$tag.writeonly" "${pin[@]}" dd if=/dev/zero of=copy.bin bs=1M count="$mib" status=none
  prepare bigdat.bin bigdat??.dvp; timed "$tag.rechop" "${pin[@]}" "$dorva" -c"$k" bigdat.bin
  prepare bigdat??.dvp; timed "$tag.stitch" "${pin[@]}" "$dorva" -tbigdat.out bigdat01.dvp
  prepare x??; timed "$tag.catjoin" "${pin[@]}" sh -c 'cat x?? > joined'
  truncate -s -1 bigdat.out
  prepare bigdat??.dvp bigdat.out; timed "$tag.restitch" "${pin[@]}" "$dorva" -f -tbigdat.out bigdat01.dvp
  cmp -s bigdat.bin bigdat.out || { echo "bench: the stitched file differs from the input" >&2; exit 1; }
  prepare bigdat??.dvp bigdat.out; timed "$tag.samestitch" "${pin[@]}" "$dorva" -tbigdat.out bigdat01.dvp
  cmp -s bigdat.bin joined || { echo "bench: the joined pieces differ from the input" >&2; exit 1; }
  # What the file system takes to give back the blocks of a file the size
  # of the one a replacing stitch lets go, cached as that one was.
  rm -f x?? joined copy.bin; settle_down
  prepare bigdat.out; timed "$tag.rmfile" "${pin[@]}" rm bigdat.out
  settle_down
  # From a pipe: the same cut files and pieces, in pipe/.
  prepare bigdat.bin
  timed "$tag.pipechop" "${pin[@]}" sh -c 'cd pipe && cat ../bigdat.bin | exec "$0" -c"$1"' "$dorva" "$k"
  prepare bigdat.bin
  timed "$tag.pipesplit" "${pin[@]}" sh -c 'cd pipe && cat ../bigdat.bin | exec split -b "$0"' "$piece"
  cat pipe/x?? | cmp -s bigdat.bin - || { echo "bench: split from a pipe differs from the input" >&2; exit 1; }
  # A set with two recovery files, in r2/, and a stitch that rebuilds two of
  # its cut files.
  rm -rf r2 pipe/*; mkdir r2; settle_down
  prepare bigdat.bin
  timed "$tag.chopr2" "${pin[@]}" sh -c 'cd r2 && exec "$0" -c"$1" -r2 ../bigdat.bin' "$dorva" "$k"
  prepare r2/*
  timed "$tag.devnull" "${pin[@]}" "$dorva" -q -t/dev/null r2/bigdat01.dvp
  prepare r2/*
  timed "$tag.check" "${pin[@]}" "$dorva" -q --check r2/bigdat01.dvp
  prepare r2/*
  timed "$tag.list" "${pin[@]}" "$dorva" --list r2/bigdat01.dvp
  # The whole set stitched beside its recovery files: every block checked.
  # The chop's writes go to the disk first, as before the clean stitch.
  settle_down
  prepare r2/*
  timed "$tag.stitchr2" "${pin[@]}" sh -c 'cd r2 && exec "$0" -t../bigdat.out bigdat01.dvp' "$dorva"
  cmp -s bigdat.bin bigdat.out || { echo "bench: the stitched file differs from the input" >&2; exit 1; }
  rm -f bigdat.out; settle_down
  local n lost
  n=$(ls r2/bigdat??.dvp | wc -l)
  lost="r2/bigdat$(printf %02d $(( (n + 1) / 2 ))).dvp"
  rm -f r2/bigdat03.dvp "$lost"
  prepare r2/*
  timed "$tag.rebuild" "${pin[@]}" sh -c 'cd r2 && exec "$0" -q -t../bigdat.out bigdat01.dvp' "$dorva"
  cmp -s bigdat.bin bigdat.out || { echo "bench: the rebuilt file differs from the input" >&2; exit 1; }
  rm -f r2/bigdat03.dvp "$lost" bigdat.out; sync
  prepare r2/*
  timed "$tag.repair" "${pin[@]}" "$dorva" -Q --repair r2/bigdat01.dvp
  "$dorva" -Q --check r2/bigdat01.dvp || { echo "bench: the repaired set is not whole" >&2; exit 1; }
}

round_pair() {
  run_round all
  run_round one taskset -c 0
}

echo "warm-up round (not counted)"
round_pair
rm -f all.* one.*
for round in $(seq "$rounds"); do
  round_pair
  printf 'round %d: chop %s s, cat copy %s s, stitch %s s, pipe chop %s s; one core: chop %s s, cat copy %s s\n' \
    "$round" "$(tail -1 all.chop | cut -d' ' -f1)" "$(tail -1 all.catcopy | cut -d' ' -f1)" \
    "$(tail -1 all.stitch | cut -d' ' -f1)" "$(tail -1 all.pipechop | cut -d' ' -f1)" \
    "$(tail -1 one.chop | cut -d' ' -f1)" "$(tail -1 one.catcopy | cut -d' ' -f1)"
done

median() {  # of the first field of the file $1, or of standard input
  cut -d' ' -f1 "${1:--}" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak() { cut -d' ' -f2 "$1" | sort -n | tail -1; }
sec() { awk "BEGIN { printf \"%.3f\", $(median "$1") }"; }
# The ratio of the files $1 and $2 round by round (the commands of a round
# ran one after the other, under the same load): "median (min-max)".
ratios() {
  paste -d' ' <(cut -d' ' -f1 "$1") <(cut -d' ' -f1 "$2") | awk '{ printf "%.4f\n", $1 / $2 }' > ratio.tmp
  printf '%.2f (%.2f–%.2f)' "$(median ratio.tmp)" "$(sort -g ratio.tmp | head -1)" "$(sort -g ratio.tmp | tail -1)"
}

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

row() {  # label, dorva file, peer file, target (all cores / one core)
  printf '| %s | %s s | %s s | %s | %s s | %s s | %s | %s |\n' "$1" \
    "$(sec "all.$2")" "$(sec "all.$3")" "$(ratios "all.$2" "all.$3")" \
    "$(sec "one.$2")" "$(sec "one.$3")" "$(ratios "one.$2" "one.$3")" "$4"
}
echo
echo "medians of $rounds rounds, $mib MiB, ${k}K cut files; all cores ($(nproc)), then one (taskset -c 0);"
echo "the ratio is the median of the rounds' ratios, with the smallest and largest:"
echo
echo "| dorva against | dorva | peer | ratio (min–max) | dorva, 1 core | peer, 1 core | ratio, 1 core | target (all / 1) |"
echo "|---|---|---|---|---|---|---|---|"
row "chop / \`cat\` copy" chop catcopy "0.5 / 1.0"
row "stitch / \`cat\` copy" stitch catcopy "0.6 / 0.9"
row "chop / \`split -b\`" chop split "0.35"
row "stitch / \`cat\` pieces" stitch catjoin "0.5"
row "chop / \`dd bs=128K\` copy" chop dd128 ""
row "\`cat\` copy / \`dd bs=128K\` copy" catcopy dd128 ""
row "write alone (\`dd\` from /dev/zero) / \`cat\` copy" writeonly catcopy ""
row "stitch / write alone" stitch writeonly ""
row "chop from a pipe / \`split\` from a pipe" pipechop pipesplit "0.9"
row "chop over its set / fresh chop" rechop chop ""
row "stitch \`-f\` over another file / fresh stitch" restitch stitch "1.5"
row "\`rm\` of a file of that size / fresh stitch" rmfile stitch ""
row "stitch beside the same bytes / fresh stitch" samestitch stitch ""
row "chop \`-r2\` / chop" chopr2 chop "1.15"
row "stitch of the \`-r2\` set / stitch without recovery files" stitchr2 stitch "1.1"
row "stitch rebuilding 2 cut files / clean stitch" rebuild stitch "1.2"
row "\`--check\` of the \`-r2\` set / stitch into /dev/null" check devnull "1"
row "\`--list\` of it / stitch into /dev/null" list devnull ""
row "\`--repair\` of 2 cut files / stitch rebuilding them" repair rebuild ""
echo
printf '| all cores against one | chop %s | stitch %s | chop from a pipe %s | target: at most 1 |\n' \
  "$(ratios all.chop one.chop)" "$(ratios all.stitch one.stitch)" "$(ratios all.pipechop one.pipechop)"
echo
printf 'peak RSS (largest of all timed runs): chop %s KiB, re-chop %s KiB, pipe chop %s KiB, stitch %s KiB, re-stitch %s KiB, chop -r2 %s KiB, rebuild %s KiB\n' \
  "$(peak all.chop)" "$(peak all.rechop)" "$(peak all.pipechop)" "$(peak all.stitch)" "$(peak all.restitch)" \
  "$(peak all.chopr2)" "$(peak all.rebuild)"
printf 'sampled (one run each): chop anonymous %s KiB, peak RSS %s KiB; stitch anonymous %s KiB, peak RSS %s KiB\n' \
  "$chop_anon" "$chop_hwm" "$stitch_anon" "$stitch_hwm"

if [ "$scale" = 1 ]; then
  rm -rf bigdat* x?? joined copy.bin r2 pipe
  echo
  echo "growth with size, 64 MiB cut files (-c65536), medians of $rounds rounds, all cores:"
  echo
  echo "| MiB | chop | s per GiB | stitch | s per GiB | \`cat\` copy | s per GiB | chop peak RSS | stitch peak RSS |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for size in 256 1024 4096; do
    rm -f growth.* growth??.dvp growth.out growth.copy
    head -c $((size * 1024 * 1024)) /dev/urandom > growth.bin
    for round in $(seq "$rounds"); do
      rm -f growth??.dvp growth.out growth.copy
      settle_down
      dd if=growth.bin iflag=nocache count=0 status=none; cat growth.bin > /dev/null
      timed growth.chop "$dorva" -c65536 growth.bin
      sync; dd if=growth.bin iflag=nocache count=0 status=none
      timed growth.stitch "$dorva" -tgrowth.out growth01.dvp
      sync; cat growth.bin > /dev/null
      timed growth.catcopy sh -c 'cat growth.bin > growth.copy'
    done
    cmp -s growth.bin growth.out || { echo "bench: the stitched file differs from the input" >&2; exit 1; }
    printf '| %d | %s s | %s | %s s | %s | %s s | %s | %s KiB | %s KiB |\n' "$size" \
      "$(sec growth.chop)" "$(awk "BEGIN { printf \"%.3f\", $(median growth.chop) * 1024 / $size }")" \
      "$(sec growth.stitch)" "$(awk "BEGIN { printf \"%.3f\", $(median growth.stitch) * 1024 / $size }")" \
      "$(sec growth.catcopy)" "$(awk "BEGIN { printf \"%.3f\", $(median growth.catcopy) * 1024 / $size }")" \
      "$(peak growth.chop)" "$(peak growth.stitch)"
    rm -f growth.bin growth??.dvp growth.out growth.copy
  done
fi
