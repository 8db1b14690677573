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
# mode's line prints the medians of the pairs, by the wall clock and by
# processor time (which leaves out the time other programs held the processor,
# so it holds steadier on a busy machine). Timings on a shared machine are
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

# Wall and processor time of a command in microseconds, its output dropped.
times_of() {
  local TIMEFORMAT='%3R %3U %3S' t
  t=$({ time "$@" > /dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d %d\n", a[1] * 1e6, (a[2] + a[3]) * 1e6 }'
}

# The driver's raster time, wall and processor, in microseconds.
driver_times() {
  "$tool" "$1" "$work/page.ppm" | awk '{ printf "%d %d\n", $2 * 1000, $4 * 1000 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { median | awk '{ printf "%.1f", $1 / 1000 }'; }

threshold=()
for ((i = 0; i < pairs; ++i)); do threshold+=("$(times_of pamditherbw -threshold "$work/page.pgm" | cut -d' ' -f1)"); done
threshold_ms=$(printf '%s\n' "${threshold[@]}" | ms)

for mode in mono colour; do
  dw=() dc=() pw=() pc=() rw=() rc=()
  for ((i = 0; i < pairs; ++i)); do
    # Alternate which of the two runs first.
    if ((i % 2 == 0)); then
      read -r d_wall d_cpu < <(driver_times "$mode")
      read -r p_wall p_cpu < <(times_of pamditherbw -floyd "$work/page.pgm")
    else
      read -r p_wall p_cpu < <(times_of pamditherbw -floyd "$work/page.pgm")
      read -r d_wall d_cpu < <(driver_times "$mode")
    fi
    dw+=("$d_wall") dc+=("$d_cpu") pw+=("$p_wall") pc+=("$p_cpu")
    rw+=("$(awk -v p="$p_wall" -v d="$d_wall" 'BEGIN { print p / d }')")
    rc+=("$(awk -v p="$p_cpu" -v d="$d_cpu" 'BEGIN { print p / d }')")
  done
  r=$(printf '%s\n' "${rw[@]}" | median | awk '{ printf "%.2f", $1 }')
  r_cpu=$(printf '%s\n' "${rc[@]}" | median | awk '{ printf "%.2f", $1 }')
  echo "$mode: driver $(printf '%s\n' "${dw[@]}" | ms) ms (processor $(printf '%s\n' "${dc[@]}" | ms) ms)," \
    "pamditherbw -floyd $(printf '%s\n' "${pw[@]}" | ms) ms (processor $(printf '%s\n' "${pc[@]}" | ms) ms," \
    "-threshold $threshold_ms ms), ratio ${r}x (by processor time ${r_cpu}x; median of $pairs pairs)"
done
