#!/bin/bash
# Times dorva against the plain tools that do the same work, in one run,
# alternating, and prints medians, ratios and peak memory:
#   chop:   dorva -c16384 FILE        against  split -b 16776192 FILE
#   stitch: dorva bigdat01.dvp        against  cat pieces > joined
# and recovery files against the same jobs without them:
#   chop:    dorva -c16384 -r2 FILE   against  dorva -c16384 FILE
#   rebuild: a stitch of that set with cut files 3 and 40 deleted, which
#            rebuilds them, against the clean stitch
# Usage: bench/bench.sh [path/to/dorva] [MiB of data, default 1024] [rounds, default 5]
set -euo pipefail

dorva=$(realpath "${1:-build/dorva}")
mib=${2:-1024}
rounds=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/dorva-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "making $mib MiB of random bytes in $work"
head -c $((mib * 1024 * 1024)) /dev/urandom > bigdat.bin

# Runs a command under /usr/bin/time; prints "seconds peak-KiB".
measure() {
  sync
  /usr/bin/time -f '%e %M' -o time.out "$@" >/dev/null
  cat time.out
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > chop.dorva; : > chop.split; : > stitch.dorva; : > stitch.cat; : > rss
: > chop.r2; : > stitch.rebuild
mkdir -p r2
for round in $(seq "$rounds"); do
  rm -f bigdat*.dvp x?? joined bigdat.out r2/*
  read -r t m < <(measure "$dorva" -c16384 bigdat.bin); echo "$t" >> chop.dorva; echo "chop $m" >> rss
  read -r t m < <(measure split -b 16776192 bigdat.bin); echo "$t" >> chop.split
  read -r t m < <(measure "$dorva" -tbigdat.out bigdat01.dvp); echo "$t" >> stitch.dorva; echo "stitch $m" >> rss
  read -r t m < <(measure sh -c 'cat x?? > joined'); echo "$t" >> stitch.cat
  cmp -s bigdat.bin bigdat.out || { echo "stitched file differs" >&2; exit 1; }
  rm -f bigdat.out
  read -r t m < <(cd r2 && measure "$dorva" -c16384 -r2 ../bigdat.bin); echo "$t" >> chop.r2; echo "chop-r2 $m" >> rss
  rm -f r2/bigdat03.dvp r2/bigdat40.dvp
  read -r t m < <(cd r2 && measure "$dorva" -q -t../bigdat.out bigdat01.dvp); echo "$t" >> stitch.rebuild
  echo "rebuild $m" >> rss
  cmp -s bigdat.bin bigdat.out || { echo "rebuilt file differs" >&2; exit 1; }
  echo "round $round: chop $(tail -1 chop.dorva) s vs split $(tail -1 chop.split) s;" \
       "stitch $(tail -1 stitch.dorva) s vs cat $(tail -1 stitch.cat) s;" \
       "chop -r2 $(tail -1 chop.r2) s; rebuilding stitch $(tail -1 stitch.rebuild) s"
done

cd_=$(median < chop.dorva); cs=$(median < chop.split)
sd=$(median < stitch.dorva); sc=$(median < stitch.cat)
cr=$(median < chop.r2); sr=$(median < stitch.rebuild)
echo
echo "medians over $rounds rounds, $mib MiB:"
printf 'chop    dorva %.2f s   split %.2f s   dorva/split %.2f\n' "$cd_" "$cs" "$(awk "BEGIN { print $cd_ / $cs }")"
printf 'stitch  dorva %.2f s   cat   %.2f s   dorva/cat   %.2f\n' "$sd" "$sc" "$(awk "BEGIN { print $sd / $sc }")"
printf 'chop -r2 %.2f s   chop  %.2f s   ratio       %.2f (target: at most 1.25)\n' "$cr" "$cd_" \
  "$(awk "BEGIN { print $cr / $cd_ }")"
printf 'rebuild  %.2f s   clean %.2f s   ratio       %.2f (target: at most 2; two of 64 cut files rebuilt)\n' "$sr" "$sd" \
  "$(awk "BEGIN { print $sr / $sd }")"
peak() { awk -v job="$1" '$1 == job { if ($2 > m) m = $2 } END { print m }' rss; }
printf 'peak RSS: chop %s KiB, stitch %s KiB, chop -r2 %s KiB, rebuild %s KiB (largest of all rounds)\n' \
  "$(peak chop)" "$(peak stitch)" "$(peak chop-r2)" "$(peak rebuild)"
