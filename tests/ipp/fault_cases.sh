# The ipp cases of a failing printer, sourced by run_ipp.sh (its helpers and
# $WORK, $CHECK, $KESTAPP, $SERVER_PID are used here). Each virtual printer
# has a control file: writing a state (ready, paper-out, not-ready) or
# "unplug" to it is what happens to the printer next.

# Prints in the background; the request returns when the job has ended.
print_bg() {  # print_bg PRINTER FILE FORMAT MEDIA PAGES OUT
  ipptool -T 90 -t -f "$2" -d format="$3" -d media="$4" -d pages="$5" "$(PRINTER_URI "$1")" \
    "$TESTS/print-job.test" >"$6" 2>&1 &
}

# The id of the printer's only job that has not ended.
active_job() {  # active_job PRINTER
  ipptool -t "$(PRINTER_URI "$1")" "$TESTS/active-job.test" 2>/dev/null | awk '/job-id \(integer\)/ {print $NF; exit}'
}

case_paper_out() {
  # Out of paper in the second of three labels: the job waits showing
  # media-empty and media-needed, is not aborted, and goes on by itself once
  # paper is back. The first label is not printed twice; the second, which
  # the fault cut, is printed again from its start.
  add_printer roll "virtual://roll?fault=paper-out-after-lines=1100&control=$WORK/roll.ctl&capture=$WORK/roll.prn" kest_300
  "$CHECK" pwg "$WORK/three.pwg" --media om_kest1_48x68mm --dpi 300 --pages 3 || fail "making three.pwg"
  print_bg roll "$WORK/three.pwg" image/pwg-raster om_kest1_48x68mm 3 "$WORK/roll.out"
  local bg=$!
  ipp "$(PRINTER_URI roll)" job-waits.test -d reason=media-needed || fail "the job does not wait for paper"
  ipp "$(PRINTER_URI roll)" printer-state.test -d reason=media-empty || fail "the printer does not show media-empty"
  echo ready >"$WORK/roll.ctl"
  wait "$bg" || { cat "$WORK/roll.out"; fail "the job did not complete once paper was back"; }
  "$CHECK" compare "$WORK/roll.prn" --dpi 300 --paper 1 --pwg "$WORK/three.pwg" --restarted ||
    fail "the resumed job did not print whole"
  # The queue is not stopped: the next job prints whole, by itself.
  ipp "$(PRINTER_URI roll)" printer-idle.test || fail "the printer is not idle after the fault"
  print_and_compare roll image/pwg-raster om_kest1_48x68mm 3 "$WORK/three.pwg" "$WORK/roll.prn" -- \
    --dpi 300 --paper 1 --pwg "$WORK/three.pwg"
}
