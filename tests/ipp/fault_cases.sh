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
  wait "$bg" || { cat "$WORK/pull.out"; fail "the job did not complete once the printer was back"; }
  ipp "$(PRINTER_URI pull)" printer-idle.test || fail "the printer is not idle after it was back"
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
  add_printer cut "virtual://cut?fault=paper-out-after-lines=300&control=$WORK/cut.ctl&capture=$WORK/cut.prn" kest_300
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

case_shutdown() {
  fail "not written yet"
}
