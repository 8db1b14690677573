# The ipp cases of a failing printer, sourced by run_ipp.sh (its helpers and
# $WORK, $CHECK, $KESTAPP, $SERVER_PID are used here). Each virtual printer
# has a control file: writing a state (ready, paper-out, not-ready) or
# "unplug" to it is what happens to the printer next.

# Prints in the background; the request returns when the job has ended.
print_bg() {  # print_bg PRINTER FILE FORMAT MEDIA PAGES OUT
  ipptool -T 90 -t -f "$2" -d format="$3" -d media="$4" -d pages="$5" "$(PRINTER_URI "$1")" \
    "$TESTS/print-job.test" >"$6" 2>&1 &
}

# The id of the printer's only job that has not ended (with "completed":
# that has).
active_job() {  # active_job PRINTER [completed]
  ipptool -t -d which="${2:-not-completed}" "$(PRINTER_URI "$1")" "$TESTS/active-job.test" 2>/dev/null |
    awk '/job-id \(integer\)/ {print $NF; exit}'
}

# Whether a print_bg job completed (ipptool's status does not say when the
# failing test is in an included file).
completed() {  # completed OUT
  grep -q "The job completed .*\[PASS\]" "$1"
}

# The printer's only ended job is aborted and its message says WHY.
aborted_with() {  # aborted_with PRINTER WHY
  local jobid
  jobid=$(active_job "$1" completed)
  [ -n "$jobid" ] || fail "$1 has no ended job"
  ipp "$(PRINTER_URI "$1")" job-state.test -d jobid="$jobid" -d state=8 || fail "$1's job was not aborted"
  grep -q "$2" "$WORK/ipptool.out" || fail "$1's job does not say why it failed ($2)"
}

case_paper_out() {
  # Out of paper in the second of three labels: the job waits showing
  # media-empty and media-needed, is not aborted, and goes on by itself once
  # paper is back. The first label is not printed twice; the second, which
  # the fault cut, is printed again from its start.
  add_printer roll "virtual://roll?fault=paper-out-after-bytes=25001&control=$WORK/roll.ctl&capture=$WORK/roll.prn" kest_300
  "$CHECK" pwg "$WORK/three.pwg" --media om_kest1_48x68mm --dpi 300 --pages 3 || fail "making three.pwg"
  print_bg roll "$WORK/three.pwg" image/pwg-raster om_kest1_48x68mm 3 "$WORK/roll.out"
  local bg=$!
  ipp "$(PRINTER_URI roll)" job-waits.test -d reason=media-needed || fail "the job does not wait for paper"
  ipp "$(PRINTER_URI roll)" printer-state.test -d reason=media-empty || fail "the printer does not show media-empty"
  echo ready >"$WORK/roll.ctl"
  wait "$bg"
  completed "$WORK/roll.out" || { cat "$WORK/roll.out"; fail "the job did not complete once paper was back"; }
  "$CHECK" compare "$WORK/roll.prn" --dpi 300 --paper 1 --pwg "$WORK/three.pwg" --restarted ||
    fail "the resumed job did not print whole"
  # The queue is not stopped: the next job prints whole, by itself.
  ipp "$(PRINTER_URI roll)" printer-idle.test || fail "the printer is not idle after the fault"
  print_and_compare roll image/pwg-raster om_kest1_48x68mm 3 "$WORK/three.pwg" "$WORK/roll.prn" -- \
    --dpi 300 --paper 1 --pwg "$WORK/three.pwg"
}

case_unplug() {
  # Unplugged before its job: the printer shows offline, the job waits, and
  # prints whole once the printer is plugged in again.
  add_printer plug "virtual://plug?usb&control=$WORK/plug.ctl&capture=$WORK/plug.prn" kest_300
  "$CHECK" png "$WORK/label.png" --width 566 --height 803 || fail "making label.png"
  echo unplug >"$WORK/plug.ctl"
  ipp "$(PRINTER_URI plug)" printer-state.test -d reason=offline || fail "the unplugged printer is not offline"
  ipp "$(PRINTER_URI plug)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to plug"
  local jobid
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI plug)" job-waits.test -d reason=offline || fail "the job does not wait for the printer"
  echo ready >"$WORK/plug.ctl"
  ipp "$(PRINTER_URI plug)" job-state.test -d jobid="$jobid" -d state=9 || fail "the job did not print once plugged in"
  "$CHECK" compare "$WORK/plug.prn" --dpi 300 --paper 1 --png "$WORK/label.png" ||
    fail "the plugged-in printer printed something else"

  # Cancelled while the printer is unplugged: at once; the printer then
  # prints the next job whole.
  echo unplug >"$WORK/plug.ctl"
  ipp "$(PRINTER_URI plug)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to plug"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI plug)" job-waits.test -d reason=offline || fail "the job does not wait for the printer"
  ipp "$(PRINTER_URI plug)" cancel-job.test -d jobid="$jobid" || fail "the job cannot be cancelled while unplugged"
  echo ready >"$WORK/plug.ctl"
  print_and_compare plug image/png om_kest1_48x68mm 1 "$WORK/label.png" "$WORK/plug.prn" -- \
    --dpi 300 --paper 1 --png "$WORK/label.png"

  # A device the server may not open: offline, and a job waits for it
  # rather than failing, until it is cancelled.
  add_printer deny "virtual://deny?fault=refuse-open" kest_300
  ipp "$(PRINTER_URI deny)" printer-state.test -d reason=offline || fail "a printer that cannot be opened is not offline"
  ipp "$(PRINTER_URI deny)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to deny"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI deny)" job-waits.test -d reason=offline || fail "the job does not wait for the printer"
  ipp "$(PRINTER_URI deny)" cancel-job.test -d jobid="$jobid" || fail "the waiting job cannot be cancelled"

  # Pulled out in the middle of the second of three labels: offline, the job
  # waits, and goes on once the printer is back (on a new connection, which
  # cannot finish the command the unplug cut: what the printer makes of the
  # rest of that label is not checked).
  add_printer pull "virtual://pull?usb&fault=unplug-after-lines=1100&control=$WORK/pull.ctl&capture=$WORK/pull.prn" kest_300
  "$CHECK" pwg "$WORK/three.pwg" --media om_kest1_48x68mm --dpi 300 --pages 3 || fail "making three.pwg"
  print_bg pull "$WORK/three.pwg" image/pwg-raster om_kest1_48x68mm 3 "$WORK/pull.out"
  local bg=$!
  ipp "$(PRINTER_URI pull)" job-waits.test -d reason=offline || fail "the job does not wait for the printer"
  echo ready >"$WORK/pull.ctl"
  wait "$bg"
  completed "$WORK/pull.out" || { cat "$WORK/pull.out"; fail "the job did not complete once the printer was back"; }
  ipp "$(PRINTER_URI pull)" printer-idle.test || fail "the printer is not idle after it was back"
}

# kestsim as a serial printer; its pseudo-terminal is reached through the
# link $WORK/ttyK, the printer's device file, which goes away with it.
start_sim() {  # start_sim CAPTURE
  "$KESTSIM" --pty --capture "$1" >"$WORK/sim.out" 2>&1 &
  SIM_PID=$!
  local pty=
  for _ in $(seq 100); do
    pty=$(head -n 1 "$WORK/sim.out" 2>/dev/null)
    [ -n "$pty" ] && break
    sleep 0.1
  done
  [ -c "$pty" ] || fail "kestsim gave no pseudo-terminal: $(cat "$WORK/sim.out")"
  ln -sfn "$pty" "$WORK/ttyK"
}

stop_sim() {
  kill "$SIM_PID"
  wait "$SIM_PID"
  SIM_PID=
  rm -f "$WORK/ttyK"
}

case_serial_unplug() {
  # A serial printer whose line goes away (its device file with it): offline,
  # a job waits, and prints whole once the line is there and answers again.
  start_sim "$WORK/first.prn"
  add_printer line "tty://$WORK/ttyK?baud=57600" kest_300
  ipp "$(PRINTER_URI line)" printer-state.test -d reason=none || fail "the serial printer is not ready"
  stop_sim
  ipp "$(PRINTER_URI line)" printer-state.test -d reason=offline || fail "the gone serial printer is not offline"
  "$CHECK" png "$WORK/label.png" --width 566 --height 803 || fail "making label.png"
  ipp "$(PRINTER_URI line)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to line"
  local jobid
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI line)" job-waits.test -d reason=offline || fail "the job does not wait for the printer"
  start_sim "$WORK/line.prn"
  ipp "$(PRINTER_URI line)" job-state.test -d jobid="$jobid" -d state=9 || fail "the job did not print once the line was back"
  stop_sim
  "$CHECK" compare "$WORK/line.prn" --dpi 300 --paper 1 --png "$WORK/label.png" ||
    fail "the serial printer printed something else"
}

case_cancel() {
  # Cancelled in the middle of its second label, its data still arriving:
  # the document ends at the last whole row (no command cut), and the next
  # job prints whole. Both captures are decoded as one stream, as the
  # printer reads them.
  add_printer mid "virtual://mid?capture=$WORK/mid.prn" kest_300
  "$CHECK" pwg "$WORK/two.pwg" --media om_kest1_48x68mm --dpi 300 --pages 2 || fail "making two.pwg"
  "$CHECK" send-slow "$WORK/two.pwg" --uri "$(PRINTER_URI mid)" --format image/pwg-raster \
    --media om_kest1_48x68mm --pause-at 75 --go "$WORK/go" >"$WORK/slow.out" 2>&1 &
  local slow=$! jobid
  for _ in $(seq 100); do
    jobid=$(active_job mid)
    [ -n "$jobid" ] && break
    sleep 0.1
  done
  [ -n "$jobid" ] || fail "the job did not start"
  ipp "$(PRINTER_URI mid)" job-pages.test -d jobid="$jobid" -d before=0 || fail "the job's first label did not print"
  # The cancel is seen with the next row PAPPL reads: the rest of the data.
  ipp "$(PRINTER_URI mid)" cancel-only.test -d jobid="$jobid" || fail "the job cannot be cancelled"
  touch "$WORK/go"
  wait "$slow"
  ipp "$(PRINTER_URI mid)" job-state.test -d jobid="$jobid" -d state=7 || fail "the job was not cancelled"
  mv "$WORK/mid.prn" "$WORK/mid-cancelled.prn" || fail "the cancelled job left no capture"
  print_and_compare mid image/pwg-raster om_kest1_48x68mm 2 "$WORK/two.pwg" "$WORK/mid.prn" -- \
    --dpi 300 --paper 1 --pwg "$WORK/two.pwg" --preceded-by "$WORK/mid-cancelled.prn"

  # Cancelled while it waits for paper in the middle of its label, the
  # printer inside a command the fault cut: once paper is back, the next job
  # first brings the printer back in step, and prints whole.
  add_printer cut "virtual://cut?fault=paper-out-after-bytes=7001&control=$WORK/cut.ctl&capture=$WORK/cut.prn" kest_300
  "$CHECK" png "$WORK/label.png" --width 566 --height 803 || fail "making label.png"
  ipp "$(PRINTER_URI cut)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to cut"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI cut)" job-waits.test -d reason=media-needed || fail "the job does not wait for paper"
  ipp "$(PRINTER_URI cut)" cancel-job.test -d jobid="$jobid" || fail "the waiting job cannot be cancelled"
  for _ in $(seq 50); do
    [ -s "$WORK/cut.prn" ] && break
    sleep 0.1
  done
  mv "$WORK/cut.prn" "$WORK/cut-cancelled.prn" || fail "the cancelled job left no capture"
  echo ready >"$WORK/cut.ctl"
  print_and_compare cut image/png om_kest1_48x68mm 1 "$WORK/label.png" "$WORK/cut.prn" -- \
    --dpi 300 --paper 1 --png "$WORK/label.png" --preceded-by "$WORK/cut-cancelled.prn"
}

# kestapp shutdown (to this server's own address: other servers may run on
# this machine) ends the server within 10 seconds, and its workers with it.
shutdown_within() {  # shutdown_within WHAT
  # PAPPL's client side leaves libcups' connection data behind at exit: not
  # ours to count under AddressSanitizer (the server's own leaks still are).
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "$KESTAPP" shutdown -u "$(SYSTEM_URI)" >"$WORK/shutdown.out" 2>&1 ||
    fail "kestapp shutdown failed with $1: $(cat "$WORK/shutdown.out")"
  for _ in $(seq 100); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$SERVER_PID" 2>/dev/null && fail "the server did not end within 10 s of kestapp shutdown with $1"
  wait "$SERVER_PID"
  SERVER_PID=
  for _ in $(seq 50); do
    pgrep -f "worker-process .*virtual://$SD" >/dev/null || break
    sleep 0.1
  done
  pgrep -f "worker-process .*virtual://$SD" >/dev/null && fail "workers were left behind after the shutdown with $1"
}

case_shutdown() {
  # In every state a printer and its jobs can be in. The printers stay in
  # the state directory from one server to the next.
  SD="sd${WORK##*.}"
  "$CHECK" png "$WORK/label.png" --width 566 --height 803 || fail "making label.png"
  "$CHECK" pwg "$WORK/two.pwg" --media om_kest1_48x68mm --dpi 300 --pages 2 || fail "making two.pwg"
  add_printer idle "virtual://${SD}idle" kest_300
  ipp "$(PRINTER_URI idle)" printer-state.test -d reason=none || fail "idle is not ready"
  shutdown_within "an idle printer and its worker"

  start_server
  add_printer empty "virtual://${SD}empty?state=paper-out" kest_300
  ipp "$(PRINTER_URI empty)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to empty"
  ipp "$(PRINTER_URI empty)" job-waits.test -d reason=media-needed || fail "the job does not wait for paper"
  shutdown_within "a job waiting for paper at its start"

  start_server
  add_printer cut "virtual://${SD}cut?fault=paper-out-after-lines=300" kest_300
  ipp "$(PRINTER_URI cut)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to cut"
  ipp "$(PRINTER_URI cut)" job-waits.test -d reason=media-needed || fail "the job does not wait for paper"
  shutdown_within "a job stopped in the middle of its label"

  start_server
  add_printer gone "virtual://${SD}gone?usb&control=$WORK/gone.ctl" kest_300
  echo unplug >"$WORK/gone.ctl"
  ipp "$(PRINTER_URI gone)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to gone"
  ipp "$(PRINTER_URI gone)" job-waits.test -d reason=offline || fail "the job does not wait for the printer"
  shutdown_within "an unplugged printer with a job waiting"
}

case_concurrent_faults() {
  # Four printers printing at once, two of them failing: a 300 dpi printer
  # prints right; a 203 dpi one runs out of paper in its second label and
  # goes on once paper is back; a job that crashes its worker and one whose
  # printer takes no data fail alone, each with its reason.
  add_printer ok300 "virtual://ok300?capture=$WORK/ok300.prn" kest_300
  add_printer roll203 "virtual://roll203?fault=paper-out-after-lines=900&control=$WORK/roll203.ctl&capture=$WORK/roll203.prn" kest_203
  add_printer crash203 "virtual://crash203?fault=crash-after-bytes=5000" kest_203
  add_printer stall300 "virtual://stall300?fault=stall-writes" kest_300
  "$CHECK" pwg "$WORK/a.pwg" --media om_kest13_80x113mm --dpi 300 --pages 3 || fail "making a.pwg"
  "$CHECK" pwg "$WORK/b.pwg" --media om_kest5_80x113mm --dpi 203 --pages 3 || fail "making b.pwg"
  print_bg ok300 "$WORK/a.pwg" image/pwg-raster om_kest13_80x113mm 3 "$WORK/ok300.out"
  local ok=$!
  print_bg roll203 "$WORK/b.pwg" image/pwg-raster om_kest5_80x113mm 3 "$WORK/roll203.out"
  local roll=$!
  print_bg crash203 "$WORK/b.pwg" image/pwg-raster om_kest5_80x113mm 3 "$WORK/crash203.out"
  local crash=$!
  print_bg stall300 "$WORK/a.pwg" image/pwg-raster om_kest13_80x113mm 3 "$WORK/stall300.out"
  local stall=$!
  ipp "$(PRINTER_URI roll203)" job-waits.test -d reason=media-needed || fail "roll203's job does not wait for paper"
  wait "$ok"
  completed "$WORK/ok300.out" || { cat "$WORK/ok300.out"; fail "ok300's job failed"; }
  echo ready >"$WORK/roll203.ctl"
  wait "$roll" "$crash" "$stall"
  completed "$WORK/roll203.out" || { cat "$WORK/roll203.out"; fail "roll203's job did not complete once paper was back"; }
  aborted_with crash203 "worker process stopped"
  aborted_with stall300 "error 1460"
  kill -0 "$SERVER_PID" || fail "the server went down"
  "$CHECK" compare "$WORK/ok300.prn" --dpi 300 --paper 13 --pwg "$WORK/a.pwg" || fail "ok300 printed something else"
  "$CHECK" compare "$WORK/roll203.prn" --dpi 203 --paper 5 --pwg "$WORK/b.pwg" --restarted ||
    fail "roll203 did not print its job whole"
}
