# Sourced by run_ipp.sh for its "soak" case: KEST_SOAK_JOBS jobs (40 unless
# told) across three printers whose workers are killed or hung at random
# moments, and which come up out of paper or offline each time their worker
# starts (paper or the printer comes back after a few status requests).
# Every job must end printed, whole and once, or failed with a reason; the
# server's threads and memory must settle; nothing may be left running.
JOBS=${KEST_SOAK_JOBS:-40}
SEED=${KEST_SOAK_SEED:-$RANDOM}
echo "soak: $JOBS jobs, seed $SEED (KEST_SOAK_SEED=$SEED repeats the faults' pattern)"

# Each printer: its name, driver, device options, dpi, colour, and the files
# it prints (file:media:paper code).
LANES=(a300 b203 c300)
declare -A DRIVER=([a300]=kest_300 [b203]=kest_203 [c300]=kest_300_colour)
declare -A DEVICE=(
  [a300]="state=paper-out&fault=ready-after-status=2"
  [b203]="state=not-ready&fault=ready-after-status=3"
  [c300]="colour&fault=max-write=4096"
)
declare -A DPI=([a300]=300 [b203]=203 [c300]=300)
for lane in "${LANES[@]}"; do
  add_printer "$lane" "virtual://$lane?${DEVICE[$lane]}&capture=$WORK/$lane.prn" "${DRIVER[$lane]}"
done
mk() {  # mk DPI NAME MEDIA PAGES [--colour]
  "$CHECK" pwg "$WORK/$2.pwg" --media "$3" --dpi "$1" --pages "$4" ${5:-} || fail "making $2.pwg"
}
mk 300 a1 om_kest1_48x68mm 1
mk 300 a3 om_kest13_80x113mm 3
"$CHECK" png "$WORK/a.png" --width 566 --height 803 || fail "making a.png"
mk 203 b1 om_kest1_48x68mm 1
mk 203 b2 om_kest5_80x113mm 2
"$CHECK" png "$WORK/b.png" --width 639 --height 903 || fail "making b.png"
mk 300 c1 om_kest1_48x68mm 1 --colour
mk 300 c2 om_kest1_48x68mm 2 --colour
declare -A KINDS=(
  [a300]="a1.pwg:image/pwg-raster:om_kest1_48x68mm:1 a3.pwg:image/pwg-raster:om_kest13_80x113mm:13 a.png:image/png:om_kest1_48x68mm:1"
  [b203]="b1.pwg:image/pwg-raster:om_kest1_48x68mm:1 b2.pwg:image/pwg-raster:om_kest5_80x113mm:5 b.png:image/png:om_kest5_80x113mm:5"
  [c300]="c1.pwg:image/pwg-raster:om_kest1_48x68mm:1 c2.pwg:image/pwg-raster:om_kest1_48x68mm:1"
)

sample() {  # sample LABEL: the server's resident memory and threads
  local rss threads
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$SERVER_PID/status")
  echo "$1 $rss $threads" >>"$WORK/samples"
  echo "soak: $1: resident ${rss} kB, $threads threads, $(pgrep -c -P "$SERVER_PID") workers"
}

worker_of() {  # worker_of LANE: its worker's pid, if it has one
  ps -o pid=,args= --ppid "$SERVER_PID" | awk -v uri="virtual://$1?" 'index($0, uri) {print $1; exit}'
}

# One printer's jobs, one after the other, so that its capture holds the job
# just ended. Some jobs get a fault: the worker killed or stopped after a
# random delay. A line per job: index lane file fault state reason...
run_lane() {  # run_lane LANE SEED COUNT
  local lane=$1 count=$3 i kinds kind file format media paper fault label pid out state late=
  RANDOM=$2
  read -r -a kinds <<<"${KINDS[$lane]}"
  for ((i = 0; i < count; i++)); do
    kind=${kinds[RANDOM % ${#kinds[@]}]}
    IFS=: read -r file format media paper <<<"$kind"
    fault=none
    case $((RANDOM % 12)) in
    0 | 1) fault=kill ;;
    2) fault=stop ;;
    esac
    local delay=0.$((RANDOM % 40))
    # A fault that came after the last job had ended hit the idle worker:
    # it is this job's.
    local label=$fault
    [ "$fault" = none ] && [ -n "$late" ] && label=after-$late
    late=
    local extra=()
    [ "$lane" = c300 ] && extra=(-d colourmode=color)
    rm -f "$WORK/$lane.prn"
    out=$WORK/$lane.$i.out
    ipptool -T 120 -t -f "$WORK/$file" -d format="$format" -d media="$media" "${extra[@]}" \
      "$(PRINTER_URI "$lane")" "$TESTS/soak-job.test" >"$out" 2>&1 &
    local client=$!
    if [ "$fault" != none ]; then
      sleep "$delay"
      pid=$(worker_of "$lane")
      if [ -z "$pid" ]; then
        fault=none  # the job had not reached a worker yet, or had ended
      elif [ "$fault" = kill ]; then
        kill -KILL "$pid" 2>/dev/null
      else
        kill -STOP "$pid" 2>/dev/null
      fi
    fi
    wait "$client"
    # The last answer is the job's end.
    state=$(sed -n 's/^ *job-state (enum) = //p' "$out" | tail -n 1)
    local reason
    reason=$(sed -n 's/^ *job-state-message (textWithoutLanguage) = //p' "$out" | tail -n 1)
    local verdict=$state
    if [ "$state" = completed ]; then
      local how=(--pwg "$WORK/$file")
      [ "$format" = image/png ] && how=(--png "$WORK/$file")
      local colour=()
      [ "$lane" = c300 ] && colour=(--colour)
      if [ ! -s "$WORK/$lane.prn" ]; then
        verdict=lost
      elif ! "$CHECK" compare "$WORK/$lane.prn" --dpi "${DPI[$lane]}" --paper "$paper" "${colour[@]}" "${how[@]}" \
        >"$WORK/$lane.$i.compare" 2>&1; then
        verdict=wrong
        cp "$WORK/$lane.prn" "$WORK/$lane.$i.prn"
      fi
    fi
    [ -z "$state" ] && verdict=unknown
    [ "$state" = completed ] && case $fault in kill | stop) late=$fault ;; esac
    echo "$i $lane $file $label $verdict ${reason:-}" >>"$WORK/$lane.results"
  done
}

# A first job on each printer before the first sample: its worker and the
# server's threads are up.
warm=()
for lane in "${LANES[@]}"; do
  IFS=: read -r file format media paper <<<"${KINDS[$lane]%% *}"
  extra=()
  [ "$lane" = c300 ] && extra=(-d colourmode=color)
  ipptool -T 120 -t -f "$WORK/$file" -d format="$format" -d media="$media" "${extra[@]}" \
    "$(PRINTER_URI "$lane")" "$TESTS/soak-job.test" >"$WORK/$lane.warm" 2>&1 &
  warm+=($!)
done
wait "${warm[@]}"
for lane in "${LANES[@]}"; do
  grep -q "job-state (enum) = completed" "$WORK/$lane.warm" || { cat "$WORK/$lane.warm"; fail "$lane's first job"; }
done
sleep 1
sample start

started=$(date +%s)
LANE_PIDS=()
# A failing test stops the lanes and their clients before the server.
case_cleanup() {
  local pid
  for pid in "${LANE_PIDS[@]}"; do
    kill $(pgrep -P "$pid") "$pid" 2>/dev/null
  done
}
for ((l = 0; l < 3; l++)); do
  lane=${LANES[l]}
  count=$((JOBS / 3 + (l < JOBS % 3 ? 1 : 0)))
  run_lane "$lane" $((SEED + l)) "$count" &
  LANE_PIDS+=($!)
done
# Samples after each tenth of the jobs; the one at half way is the middle.
tenth=1
while :; do
  done_jobs=$(cat "$WORK"/*.results 2>/dev/null | wc -l)
  while [ "$tenth" -lt 10 ] && [ "$done_jobs" -ge $((JOBS * tenth / 10)) ]; do
    if [ "$tenth" = 5 ]; then sample middle; else sample "after-$done_jobs-jobs"; fi
    tenth=$((tenth + 1))
  done
  running=0
  for pid in "${LANE_PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null && running=1
  done
  [ "$running" = 0 ] && break
  sleep 0.5
done
for pid in "${LANE_PIDS[@]}"; do wait "$pid"; done
LANE_PIDS=()
elapsed=$(($(date +%s) - started))

# Threads settle once the last jobs' threads have ended.
read -r _ rss0 threads0 < <(grep '^start ' "$WORK/samples")
for _ in $(seq 100); do
  [ "$(awk '/^Threads/ {print $2}' "/proc/$SERVER_PID/status")" -le "$threads0" ] && break
  sleep 0.1
done
sample end

cat "$WORK"/*.results | sort -n >"$WORK/all"
total=$(wc -l <"$WORK/all")
printed=$(awk '$5 == "completed"' "$WORK/all" | wc -l)
echo "soak: $total jobs in ${elapsed} s: $printed printed"
awk '$5 != "completed" {$1 = $2 = $3 = ""; print}' "$WORK/all" | sort | uniq -c | sed 's/^/soak:   /'

[ "$total" = "$JOBS" ] || fail "$total results for $JOBS jobs"
bad=$(awk '$5 != "completed" && ($5 != "aborted" || NF < 6)' "$WORK/all")
if [ -n "$bad" ]; then
  echo "$bad"
  for f in $(awk '$5 == "wrong" || $5 == "unknown" {print $2 "." $1}' <<<"$bad"); do
    cat "$WORK/$f.out" "$WORK/$f.compare" 2>/dev/null
  done
  fail "jobs neither printed whole nor failed with a reason"
fi
# A job fails only from a fault the test made: a worker killed or stopped.
unexplained=$(awk '$5 != "completed" && $4 == "none"' "$WORK/all")
[ -z "$unexplained" ] || { echo "$unexplained"; fail "jobs failed without a fault"; }

read -r _ rss1 threads1 < <(grep '^middle ' "$WORK/samples")
read -r _ rss2 threads2 < <(grep '^end ' "$WORK/samples")
[ "$threads2" -le "$threads0" ] || fail "the server's threads went from $threads0 to $threads2"
# Memory settles: the second half of the jobs adds no more than a few MB.
# PAPPL keeps a history of each printer's completed jobs, so the server grows
# until that history is full (a 500-job run levels off after about 200 jobs):
# a shorter run shows the history filling, not a leak.
# AddressSanitizer holds freed memory back in its quarantine, so its
# resident memory grows with every job by design.
if grep -q __asan_init "$KESTAPP"; then
  echo "soak: memory not judged under AddressSanitizer"
elif [ "$JOBS" -lt 400 ]; then
  echo "soak: memory not judged in a run of $JOBS jobs (the job history is still filling)"
else
  [ $((rss2 - rss1)) -le 4096 ] || fail "the server's memory grew from $rss1 kB to $rss2 kB in the second half"
fi

# Stopping the server ends its workers and frees the port.
workers=$(pgrep -P "$SERVER_PID")
stop_server
for pid in $workers; do
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "worker $pid outlived the server"
done
(exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && fail "port $PORT still answers after the server stopped"
# Under the sanitizers: nothing they found in the server or its workers.
if grep -E "ERROR: AddressSanitizer|runtime error:" "$WORK/server.out"; then
  fail "the sanitizers found faults in the server or its workers"
fi
