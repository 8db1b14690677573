#!/usr/bin/env bash
# The driver's raster path side by side with netpbm's Floyd-Steinberg
# dithering (pamditherbw -floyd) on the same generated photo-like page
# (1248 x 1764), alternating the two several times on this machine.
#
#   bench/compare.sh            (KEST_BUILD_DIR: the build, default build;
#                                KEST_PAIRS: pairs per mode, default 7)
#
# Driver: the raster path alone (rows in, printer bytes out; the page is
# already in memory), in monochrome and in colour (four planes).
# pamditherbw: its whole run on the page's grey version (one plane; it reads
# the PGM and writes the PBM, about 10 ms of its time as a -threshold run
# shows). Each pair gives one ratio, pamditherbw time over driver time; a
# mode's line prints the medians of the pairs. Timings on a shared machine are
# noisy: compare medians, not single runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BUILD_DIR:-build}
[[ -d $build ]] || build=$root/$build
tool=$build/bench/kest_raster_time
pairs=${KEST_PAIRS:-7}

if [[ ! -x $tool ]]; then
  echo "compare.sh: $tool not found; build the target kest_raster_time (or set KEST_BUILD_DIR)" >&2
  exit 1
fi
for program in pamditherbw ppmtopgm; do
  if ! command -v "$program" > /dev/null; then
    echo "compare.sh: $program not found (Debian package netpbm)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" image "$work/page.ppm"
ppmtopgm "$work/page.ppm" > "$work/page.pgm"

# Wall time of a command in microseconds, its output dropped.
micros() {
  local start=$EPOCHREALTIME
  "$@" > /dev/null
  local end=$EPOCHREALTIME
  echo $((${end/./} - ${start/./}))
}

# The driver's raster time in microseconds.
driver_micros() {
  "$tool" "$1" "$work/page.ppm" | awk '{ printf "%d\n", $2 * 1000 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

threshold=()
for ((i = 0; i < pairs; ++i)); do threshold+=("$(micros pamditherbw -threshold "$work/page.pgm")"); done
threshold_ms=$(printf '%s\n' "${threshold[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')

for mode in mono colour; do
  driver=() peer=() ratio=()
  for ((i = 0; i < pairs; ++i)); do
    # Alternate which of the two runs first.
    if ((i % 2 == 0)); then
      d=$(driver_micros "$mode")
      p=$(micros pamditherbw -floyd "$work/page.pgm")
    else
      p=$(micros pamditherbw -floyd "$work/page.pgm")
      d=$(driver_micros "$mode")
    fi
    driver+=("$d") peer+=("$p")
    ratio+=("$(awk -v p="$p" -v d="$d" 'BEGIN { print p / d }')")
  done
  d_ms=$(printf '%s\n' "${driver[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
  p_ms=$(printf '%s\n' "${peer[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
  r=$(printf '%s\n' "${ratio[@]}" | median | awk '{ printf "%.2f", $1 }')
  echo "$mode: driver $d_ms ms, pamditherbw -floyd $p_ms ms (-threshold $threshold_ms ms), ratio ${r}x (median of $pairs pairs)"
done
