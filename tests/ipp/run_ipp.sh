#!/bin/bash
# One ipp test case: starts a private kestapp on 127.0.0.1 with a temporary
# state directory, talks to it with ipptool and the .test files beside this
# script, checks what its virtual printers received with ipp_check, and stops
# the server by its pid, also when the case fails.
#   run_ipp.sh CASE KESTAPP IPP_CHECK TEST_DIR [KESTSIM]
set -u
CASE=$1
KESTAPP=$2
CHECK=$3
TESTS=$4
KESTSIM=${5:-}
SIM_PID=

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestapp-ipp.XXXXXX") || exit 1
# PAPPL keeps the server's domain socket in TMPDIR: one per test.
export TMPDIR=$WORK
# ipp_check loads the driver libraries from the build tree, as kestapp does.
export KESTARM_LIBDIR=$(cd "$(dirname "$KESTAPP")/.." && pwd)
SERVER_PID=
PORT=
FAILED=0

stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null
    for _ in $(seq 100); do
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
    SERVER_PID=
  fi
}

finish() {
  declare -F case_cleanup >/dev/null && case_cleanup
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  stop_server
  if [ "$FAILED" != 0 ]; then
    echo "---- server log (last lines) ----"
    grep -v "\[Client" "$WORK/state/kestapp.log" 2>/dev/null | tail -n 60
  fi
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap finish EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  FAILED=1
  exit 1
}

# A free port is found by trying: the server exits when it cannot listen.
start_server() {
  for _ in 1 2 3 4 5 6 7 8; do
    PORT=$((20000 + RANDOM % 30000))
    "$KESTAPP" server -o state-directory="$WORK/state" -o listen-hostname=127.0.0.1 \
      -o server-port="$PORT" -o log-level=${LOG_LEVEL:-info} ${SERVER_OPTIONS:-} >"$WORK/server.out" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
      kill -0 "$SERVER_PID" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    stop_server
  done
  cat "$WORK/server.out"
  fail "the server did not start"
}

SYSTEM_URI() { echo "ipp://127.0.0.1:$PORT/ipp/system"; }
PRINTER_URI() { echo "ipp://127.0.0.1:$PORT/ipp/print/$1"; }

ipp() {  # ipp URI TEST-FILE [ipptool options]
  local uri=$1 file=$2
  shift 2
  ipptool -T 30 -t "$@" "$uri" "$TESTS/$file" >"$WORK/ipptool.out" 2>&1
  local rc=$?
  # ipptool's exit status leaves out the tests of an included file.
  grep -q '\[FAIL\]' "$WORK/ipptool.out" && rc=1
  cat "$WORK/ipptool.out"
  return $rc
}

web_get() {  # web_get PATH: the whole HTTP response
  exec 3<>"/dev/tcp/127.0.0.1/$PORT" || fail "no web interface"
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  timeout 10 cat <&3
  exec 3<&-
}

web_post() {  # web_post PATH FORM-DATA
  exec 3<>"/dev/tcp/127.0.0.1/$PORT" || fail "no web interface"
  printf 'POST %s HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
    "$1" "${#2}" "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}

add_printer() {  # add_printer NAME DEVICE-URI DRIVER
  ipp "$(SYSTEM_URI)" create-printer.test -d name="$1" -d device="$2" -d driver="$3" ||
    fail "printer $1 could not be added"
}

# Prints FILE on PRINTER and checks the virtual printer's capture against
# what the driver sends for the same pages. MEDIA is a size name, or
# WIDTHxLENGTH in hundredths of millimetres asked for by its dimensions, -
# for none, -NAME for a name PAPPL drops, or type=TYPE for a media-col of
# that type and no size.
print_and_compare() {  # PRINTER FORMAT MEDIA PAGES FILE CAPTURE -- compare options...
  local printer=$1 format=$2 media=$3 pages=$4 file=$5 capture=$6
  shift 7
  rm -f "$capture"
  local how=(print-job.test -d media="$media")
  if [[ $media =~ ^([0-9]+)x([0-9]+)$ ]]; then
    how=(print-job-size.test -d width="${BASH_REMATCH[1]}" -d length="${BASH_REMATCH[2]}")
  fi
  if [[ $media == -* ]]; then
    how=(print-job-no-media.test)
    [ "$media" != - ] && how+=(-d dropped="${media#-}")
  fi
  [[ $media == type=* ]] && how=(print-job-no-media.test -d "$media")
  ipp "$(PRINTER_URI "$printer")" "${how[@]}" -f "$file" -d format="$format" \
    -d pages="$pages" ${IPP_EXTRA:-} || fail "printing $file on $printer"
  [ -s "$capture" ] || fail "$printer received nothing"
  "$CHECK" compare "$capture" "$@" || fail "$printer printed something else than the driver sends for $file"
}

# USB printers made up in a device tree of the test's own, for the
# discovery in the server and in the sub-commands.
if [ "$CASE" = devices_usb ]; then
  export KESTAPP_DEV_ROOT=$WORK/dev KESTAPP_SYS_ROOT=$WORK/sys
  while IFS='|' read -r lp id; do
    mkdir -p "$WORK/dev/usb" && : >"$WORK/dev/usb/$lp"
    if [ -n "$id" ]; then
      mkdir -p "$WORK/sys/class/usbmisc/$lp/device"
      printf '%s\n' "$id" >"$WORK/sys/class/usbmisc/$lp/device/ieee1284_id"
    fi
  done <<'TABLE'
lp0|MFG:Norv Kest;MDL:L46;DESCRIPTION:USB Printer L46;
lp1|MFG:Norv Kest;MDL:S91;DESCRIPTION:USB Printer S91 300DPI;
lp2|MFG:Other;MDL:Laser;DESCRIPTION:Office Laser;
lp3|
TABLE
fi
# The cases of a failing printer live beside this script.
source "$TESTS/fault_cases.sh"

# A hung worker is given up after 2 s here, not the default minute.
[ "$CASE" = worker_failure ] && SERVER_OPTIONS="-o worker-timeout=2"
[ "$CASE" = soak ] && SERVER_OPTIONS="-o worker-timeout=2 -o log-level=warn"
start_server

case "$CASE" in
attributes)
  # One printer per driver; what each offers.
  add_printer p300 "virtual://p300?capture=$WORK/p300.prn" kest_300
  add_printer p300c "virtual://p300c?colour" kest_300_colour
  add_printer p203 "virtual://p203" kest_203
  add_printer p203c "virtual://p203c?colour" kest_203_colour
  while read -r name dpi colour media model; do
    extra=()
    [ "$colour" = true ] && extra=(-d colourmodes=1)
    ipp "$(PRINTER_URI "$name")" printer-attributes.test -d dpi="$dpi" -d colour="$colour" \
      -d media="$media" -d model="$model" "${extra[@]}" || fail "attributes of $name"
    sizes=$(grep "media-size-supported" "$WORK/ipptool.out")
    # Every named size of the build, and the roll's widths and lengths.
    if [ "$dpi" = 300 ]; then
      want="{x-dimension=4800 y-dimension=6800} {x-dimension=7200 y-dimension=10200} {x-dimension=10400 y-dimension=14700} {x-dimension=8000 y-dimension=11300}"
    else
      want="{x-dimension=4800 y-dimension=6800} {x-dimension=8000 y-dimension=11300}"
    fi
    for size in $(echo "$want" | sed 's/ y-/_y-/g') "{x-dimension=4800-10400_y-dimension=1000-30000}"; do
      size=${size//_/ }
      grep -qF "$size" <<<"$sizes" || fail "$name does not list the size $size"
    done
  done <<'TABLE'
p300 300 false om_kest13_80x113mm Norv Kest 300 dpi
p300c 300 true om_kest9_104x147mm Norv Kest 300 dpi colour
p203 203 false om_kest5_80x113mm Norv Kest 203 dpi
p203c 203 true om_kest1_48x68mm Norv Kest 203 dpi colour
TABLE
  # The web interface lists the printers.
  page=$(web_get /)
  grep -q "^HTTP/1.[01] 200" <<<"$page" || fail "the web page does not answer"
  for name in p300 p300c p203 p203c; do
    grep -q "$name" <<<"$page" || fail "the web page does not show $name"
  done
  # "Print Test Page" on the printer's web page: a form with the page's session token.
  session=$(grep -o 'name="session" value="[^"]*"' <<<"$(web_get /p300)" | head -n 1 | sed 's/.*value="//; s/"$//')
  [ -n "$session" ] || fail "the printer's web page has no form"
  web_post /p300 "session=$session&action=print-test-page" | grep -q "Test page printed" ||
    fail "the web page did not print a test page"
  for _ in $(seq 100); do
    [ -s "$WORK/p300.prn" ] && break
    sleep 0.1
  done
  # The label of 80 x 113 mm: 1356 dot rows, of which the white ones at the
  # bottom are cut short by the blank-line filter.
  "$CHECK" decode "$WORK/p300.prn" --rows 1200 || fail "the test page was not printed"
  # The roll loaded, set on the printer's media page.
  ipp "$(PRINTER_URI p203)" media-ready.test -d media=om_kest1_48x68mm || fail "p203's default roll"
  session=$(grep -o 'name="session" value="[^"]*"' <<<"$(web_get /p203/media)" | head -n 1 | sed 's/.*value="//; s/"$//')
  web_post /p203/media "session=$session&ready0-size=om_kest5_80x113mm&ready0-type=labels&ready0-tracking=gap" >/dev/null
  ipp "$(PRINTER_URI p203)" media-ready.test -d media=om_kest5_80x113mm || fail "the media page did not load the roll"
  # The sub-commands, given the printer's URI (without one they would look
  # for the user's own server, or start one). PAPPL's client side leaves
  # libcups' connection data behind at exit: not ours to count under ASan.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  "$KESTAPP" status -u "$(PRINTER_URI p300)" >"$WORK/status.out" 2>&1 || fail "kestapp status: $(cat "$WORK/status.out")"
  grep -qi "idle" "$WORK/status.out" || fail "kestapp status: $(cat "$WORK/status.out")"
  "$KESTAPP" drivers | grep -q '^kest_203_colour ' || fail "kestapp drivers"
  "$KESTAPP" devices | grep -qx 'virtual://default' || fail "kestapp devices does not list the virtual printer"
  ;;

print_pwg)
  add_printer m300 "virtual://m300?capture=$WORK/m300.prn" kest_300
  add_printer c203 "virtual://c203?colour&capture=$WORK/c203.prn" kest_203_colour
  "$CHECK" pwg "$WORK/one.pwg" --media om_kest1_48x68mm --dpi 300 --pages 1 || fail "making one.pwg"
  "$CHECK" pwg "$WORK/three.pwg" --media om_kest13_80x113mm --dpi 300 --pages 3 || fail "making three.pwg"
  "$CHECK" pwg "$WORK/custom.pwg" --media custom_60x40mm_60x40mm --dpi 300 --pages 2 || fail "making custom.pwg"
  "$CHECK" pwg "$WORK/colour.pwg" --media om_kest5_80x113mm --dpi 203 --pages 2 --colour || fail "making colour.pwg"
  print_and_compare m300 image/pwg-raster om_kest1_48x68mm 1 "$WORK/one.pwg" "$WORK/m300.prn" -- \
    --dpi 300 --paper 1 --pwg "$WORK/one.pwg"
  # Sizes asked for by their dimensions: a named one is its paper code, any
  # other the driver's user size.
  print_and_compare m300 image/pwg-raster 8000x11300 3 "$WORK/three.pwg" "$WORK/m300.prn" -- \
    --dpi 300 --paper 13 --pwg "$WORK/three.pwg"
  print_and_compare m300 image/pwg-raster 6000x4000 2 "$WORK/custom.pwg" "$WORK/m300.prn" -- \
    --dpi 300 --paper 60x40 --pwg "$WORK/custom.pwg"
  IPP_EXTRA="-d colourmode=color -d quality=5" \
    print_and_compare c203 image/pwg-raster om_kest5_80x113mm 2 "$WORK/colour.pwg" "$WORK/c203.prn" -- \
    --dpi 203 --paper 5 --colour --high --pwg "$WORK/colour.pwg"
  ;;

print_png)
  add_printer m300 "virtual://m300?capture=$WORK/m300.prn" kest_300
  add_printer m203 "virtual://m203?capture=$WORK/m203.prn" kest_203
  # A PNG of exactly the label's raster: PAPPL's fit-to-label leaves it as it is.
  "$CHECK" png "$WORK/label300.png" --width 566 --height 803 || fail "making label300.png"
  "$CHECK" png "$WORK/label203.png" --width 639 --height 903 || fail "making label203.png"
  print_and_compare m300 image/png om_kest1_48x68mm 1 "$WORK/label300.png" "$WORK/m300.prn" -- \
    --dpi 300 --paper 1 --png "$WORK/label300.png"
  IPP_EXTRA="-d quality=3" \
    print_and_compare m203 image/png om_kest5_80x113mm 1 "$WORK/label203.png" "$WORK/m203.prn" -- \
    --dpi 203 --paper 5 --draft --png "$WORK/label203.png"
  # A landscape image is turned onto the portrait label before the driver
  # sees it.
  "$CHECK" png "$WORK/wide.png" --width 803 --height 566 || fail "making wide.png"
  print_and_compare m300 image/png om_kest1_48x68mm 1 "$WORK/wide.png" "$WORK/m300.prn" -- \
    --dpi 300 --paper 1 --png "$WORK/wide.png" --turn ccw
  ;;

print_jpeg)
  # A JPEG as phones send photos: PAPPL decodes it with libjpeg, as the
  # comparison does, so the grey values are the same on both sides. Made
  # from the test's PNG with netpbm, at the label's raster size.
  add_printer m300 "virtual://m300?capture=$WORK/m300.prn" kest_300
  add_printer m203 "virtual://m203?capture=$WORK/m203.prn" kest_203
  while read -r printer dpi media paper width height quality; do
    "$CHECK" png "$WORK/$printer.png" --width "$width" --height "$height" || fail "making $printer.png"
    pngtopnm "$WORK/$printer.png" | ppmtopgm | pnmtojpeg --quality=85 >"$WORK/$printer.jpg" ||
      fail "making $printer.jpg"
    flags=()
    [ "$quality" = 3 ] && flags=(--draft)
    IPP_EXTRA="-d quality=$quality" \
      print_and_compare "$printer" image/jpeg "$media" 1 "$WORK/$printer.jpg" "$WORK/$printer.prn" -- \
      --dpi "$dpi" --paper "$paper" "${flags[@]}" --png "$WORK/$printer.jpg"
  done <<'TABLE'
m300 300 om_kest1_48x68mm 1 566 803 4
m203 203 om_kest5_80x113mm 5 639 903 3
TABLE
  ;;

print_urf)
  # Apple raster, as iOS and macOS send it: one and several pages, grey and
  # colour, by name and by dimensions.
  add_printer m300 "virtual://m300?capture=$WORK/m300.prn" kest_300
  add_printer c203 "virtual://c203?colour&capture=$WORK/c203.prn" kest_203_colour
  "$CHECK" urf "$WORK/one.urf" --media om_kest1_48x68mm --dpi 300 --pages 1 || fail "making one.urf"
  "$CHECK" urf "$WORK/three.urf" --media custom_60x40mm_60x40mm --dpi 300 --pages 3 || fail "making three.urf"
  "$CHECK" urf "$WORK/colour.urf" --media om_kest5_80x113mm --dpi 203 --pages 2 --colour || fail "making colour.urf"
  print_and_compare m300 image/urf om_kest1_48x68mm 1 "$WORK/one.urf" "$WORK/m300.prn" -- \
    --dpi 300 --paper 1 --pwg "$WORK/one.urf"
  print_and_compare m300 image/urf 6000x4000 3 "$WORK/three.urf" "$WORK/m300.prn" -- \
    --dpi 300 --paper 60x40 --pwg "$WORK/three.urf"
  IPP_EXTRA="-d colourmode=color" \
    print_and_compare c203 image/urf om_kest5_80x113mm 2 "$WORK/colour.urf" "$WORK/c203.prn" -- \
    --dpi 203 --paper 5 --colour --pwg "$WORK/colour.urf"
  ;;

device_id)
  # The driver from a virtual USB printer's IEEE 1284 device ID: the build
  # its model needs. The S91 printers' own rules then apply in the driver,
  # which the comparison with the same model shows.
  add_printer l46 "virtual://l46?usb&description=USB%20Printer%20L46" auto
  ipp "$(PRINTER_URI l46)" printer-attributes.test -d dpi=203 -d colour=false \
    -d media=om_kest5_80x113mm -d "model=Norv Kest 203 dpi" || fail "l46 is not a 203 dpi printer"
  add_printer s91 "virtual://s91?usb&description=USB%20Printer%20S91%20300DPI&capture=$WORK/s91.prn" auto
  ipp "$(PRINTER_URI s91)" printer-attributes.test -d dpi=300 -d colour=false \
    -d media=om_kest13_80x113mm -d "model=Norv Kest 300 dpi" || fail "s91 is not a 300 dpi printer"
  "$CHECK" pwg "$WORK/two.pwg" --media om_kest1_48x68mm --dpi 300 --pages 2 || fail "making two.pwg"
  print_and_compare s91 image/pwg-raster om_kest1_48x68mm 2 "$WORK/two.pwg" "$WORK/s91.prn" -- \
    --dpi 300 --paper 1 --description "USB Printer S91 300DPI" --pwg "$WORK/two.pwg"
  # No device ID (a printer not on USB), or a model the driver does not know:
  # no driver is picked and no printer made.
  ! ipp "$(SYSTEM_URI)" create-printer.test -d name=noid -d device="virtual://noid" -d driver=auto ||
    fail "a printer without a device ID got a driver"
  ! ipp "$(SYSTEM_URI)" create-printer.test -d name=other -d driver=auto \
    -d device="virtual://other?usb&description=Label%20Printer%20Z" || fail "an unknown model got a driver"
  ;;

raster_size)
  # A raster document's label: the job's media when it names one, else the
  # size of its first page (pixels at its resolution), not the printer's
  # default (80 x 113 mm at 300 dpi, 48 x 68 mm at 203 dpi). A custom size
  # name in `media` that PAPPL drops, or a media-col without a size, leaves
  # the page's size.
  add_printer m300 "virtual://m300?capture=$WORK/m300.prn" kest_300
  add_printer m203 "virtual://m203?capture=$WORK/m203.prn" kest_203
  while read -r printer dpi kind pagesize pages media paper; do
    doc="$WORK/$printer-$pagesize-$media.$kind"
    "$CHECK" "$kind" "$doc" --media "$pagesize" --dpi "$dpi" --pages "$pages" || fail "making $doc"
    print_and_compare "$printer" "image/$([ "$kind" = pwg ] && echo pwg-raster || echo urf)" "$media" "$pages" \
      "$doc" "$WORK/$printer.prn" -- --dpi "$dpi" --paper "$paper" --pwg "$doc"
  done <<'TABLE'
m300 300 urf custom_60x40mm_60x40mm 2 - 60x40
m300 300 pwg om_kest1_48x68mm 1 - 1
m203 203 urf om_kest5_80x113mm 1 - 5
m203 203 pwg custom_100x150mm_100x150mm 1 - 100x150
m300 300 urf om_kest1_48x68mm 1 om_kest13_80x113mm 13
m300 300 pwg custom_60x40mm_60x40mm 1 -custom_60x40mm_60x40mm 60x40
m203 203 urf custom_60x40mm_60x40mm 1 type=labels 60x40
TABLE
  # A page no printer takes fails the job with the reason.
  "$CHECK" urf "$WORK/wide.urf" --media custom_150x100mm_150x100mm --dpi 300 --pages 1 || fail "making wide.urf"
  ! ipp "$(PRINTER_URI m300)" print-job-no-media.test -f "$WORK/wide.urf" -d format=image/urf ||
    fail "a 150 mm wide page printed"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  [ -n "$jobid" ] || fail "no job id"
  ipp "$(PRINTER_URI m300)" job-state.test -d jobid="$jobid" -d state=8 || fail "the 150 mm wide job did not fail"
  grep -q "150x100 mm not supported" "$WORK/ipptool.out" || fail "the failed job does not say why"
  ;;

devices_usb)
  # kestapp devices lists each USB printer with its device ID ...
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  "$KESTAPP" devices -o verbose=true >"$WORK/devices.out" 2>&1 || fail "kestapp devices: $(cat "$WORK/devices.out")"
  cat "$WORK/devices.out"
  for lp in lp0 lp1 lp2 lp3; do
    grep -qx "usblp://$WORK/dev/usb/$lp" "$WORK/devices.out" || fail "kestapp devices does not list $lp"
  done
  grep -A2 -x "usblp://$WORK/dev/usb/lp0" "$WORK/devices.out" |
    grep -qx "    MFG:Norv Kest;MDL:L46;DESCRIPTION:USB Printer L46;" || fail "lp0 is listed without its device ID"
  grep -A2 -x "usblp://$WORK/dev/usb/lp3" "$WORK/devices.out" | grep -q "no device ID" ||
    fail "lp3 is not listed as a printer without a device ID"
  # ... and `auto` picks the build its model needs: kestapp autoadd adds the
  # printers the driver knows, and only those.
  "$KESTAPP" autoadd >"$WORK/autoadd.out" 2>&1 || fail "kestapp autoadd: $(cat "$WORK/autoadd.out")"
  "$KESTAPP" printers >"$WORK/printers.out" 2>&1 || fail "kestapp printers: $(cat "$WORK/printers.out")"
  cat "$WORK/autoadd.out" "$WORK/printers.out"
  [ "$(sort "$WORK/printers.out" | tr '\n' '|')" = "USB Printer L46 (lp0)|USB Printer S91 300DPI (lp1)|" ] ||
    fail "kestapp autoadd added other printers than lp0 and lp1"
  ipp "$(PRINTER_URI "USB_Printer_L46_(lp0)")" printer-attributes.test -d dpi=203 -d colour=false \
    -d media=om_kest5_80x113mm -d "model=Norv Kest 203 dpi" || fail "lp0 is not a 203 dpi printer"
  ipp "$(PRINTER_URI "USB_Printer_S91_300DPI_(lp1)")" printer-attributes.test -d dpi=300 -d colour=false \
    -d media=om_kest13_80x113mm -d "model=Norv Kest 300 dpi" || fail "lp1 is not a 300 dpi printer"
  ;;

printer_state)
  # What the driver's status monitor sees becomes the printer's state.
  while read -r name state reason; do
    add_printer "$name" "virtual://$name?state=$state" kest_300
    ipp "$(PRINTER_URI "$name")" printer-state.test -d reason="$reason" || fail "$name ($state) does not show $reason"
  done <<'TABLE'
ready ready none
silent silent none
paperout paper-out media-empty
notready not-ready offline
error error other
TABLE
  # A job for a printer out of paper waits, showing media-needed, until it
  # is cancelled.
  "$CHECK" png "$WORK/small.png" --width 200 --height 100 || fail "making small.png"
  ipp "$(PRINTER_URI paperout)" submit-job.test -f "$WORK/small.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to paperout"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  [ -n "$jobid" ] || fail "no job id"
  ipp "$(PRINTER_URI paperout)" printer-state.test -d reason=media-needed -d waiting=1 ||
    fail "the job does not wait for paper"
  ipp "$(PRINTER_URI paperout)" cancel-job.test -d jobid="$jobid" || fail "the waiting job cannot be cancelled"
  # Paper put back while a job waits (the printer is ready from its fourth
  # status request on): the job prints, whole, by itself. A PNG is spooled
  # (a raster document streams, and its request would not return first).
  add_printer refill "virtual://refill?state=paper-out&fault=ready-after-status=4&capture=$WORK/refill.prn" kest_300
  "$CHECK" png "$WORK/label.png" --width 566 --height 803 || fail "making label.png"
  ipp "$(PRINTER_URI refill)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to refill"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI refill)" printer-state.test -d reason=media-needed -d waiting=1 ||
    fail "the job does not wait for paper"
  ipp "$(PRINTER_URI refill)" job-state.test -d jobid="$jobid" -d state=9 || fail "the job did not print once refilled"
  ipp "$(PRINTER_URI refill)" printer-state.test -d reason=none || fail "the refilled printer is not ready"
  "$CHECK" compare "$WORK/refill.prn" --dpi 300 --paper 1 --png "$WORK/label.png" ||
    fail "the refilled printer printed something else"
  # A printer that takes no data: the job fails with the reason (the write
  # timed out), and the printer is not taken for out of paper or offline.
  add_printer stalled "virtual://stalled?fault=stall-writes" kest_300
  ipp "$(PRINTER_URI stalled)" submit-job.test -f "$WORK/small.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to stalled"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI stalled)" job-state.test -d jobid="$jobid" -d state=8 || fail "the stalled job did not fail"
  grep -q "error 1460" "$WORK/ipptool.out" || fail "the stalled job's message does not say why"
  ;;

worker_failure)
  # A worker process that dies inside a job fails that job alone: the server
  # and the other printers go on, and the printer gets a new worker.
  add_printer crash "virtual://crash?fault=crash-after-bytes=5000" kest_300
  add_printer good "virtual://good?capture=$WORK/good.prn" kest_203
  "$CHECK" png "$WORK/label.png" --width 566 --height 803 || fail "making label.png"
  ipp "$(PRINTER_URI crash)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to crash"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI crash)" job-state.test -d jobid="$jobid" -d state=8 || fail "the job did not fail"
  grep -q "worker process stopped" "$WORK/ipptool.out" || fail "the job's message does not say why"
  kill -0 "$SERVER_PID" || fail "the server went down with its worker"
  "$CHECK" pwg "$WORK/one.pwg" --media om_kest1_48x68mm --dpi 203 --pages 1 || fail "making one.pwg"
  print_and_compare good image/pwg-raster om_kest1_48x68mm 1 "$WORK/one.pwg" "$WORK/good.prn" -- \
    --dpi 203 --paper 1 --pwg "$WORK/one.pwg"
  ipp "$(PRINTER_URI crash)" printer-state.test -d reason=none || fail "the crashed printer has no new worker"
  # Killed or hung while its job waits for paper: nothing of the job was in
  # it, so the job goes on waiting in a new worker (a hung one is given up
  # after the worker timeout).
  add_printer stuck "virtual://stuck?state=paper-out" kest_300
  ipp "$(PRINTER_URI stuck)" submit-job.test -f "$WORK/label.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "submitting to stuck"
  jobid=$(awk '/job-id \(integer\)/ {print $NF}' "$WORK/ipptool.out")
  ipp "$(PRINTER_URI stuck)" printer-state.test -d reason=media-needed -d waiting=1 || fail "the job does not wait"
  for signal in KILL STOP; do
    worker=$(ps -o pid=,args= --ppid "$SERVER_PID" | awk '/virtual:\/\/stuck/ {print $1}')
    [ -n "$worker" ] || fail "no worker process for the job"
    kill -"$signal" "$worker"
    newer=
    for _ in $(seq 100); do
      newer=$(ps -o pid=,args= --ppid "$SERVER_PID" | awk -v old="$worker" '/virtual:\/\/stuck/ && $1 != old {print $1}')
      [ -n "$newer" ] && break
      sleep 0.1
    done
    [ -n "$newer" ] || fail "the waiting job has no new worker after SIG$signal"
    ps -o stat= -p "$worker" >/dev/null 2>&1 && fail "the old worker $worker is still there (or a zombie)"
  done
  ipp "$(PRINTER_URI stuck)" printer-state.test -d reason=media-needed -d waiting=1 || fail "the job does not wait"
  ipp "$(PRINTER_URI stuck)" cancel-job.test -d jobid="$jobid" || fail "the waiting job cannot be cancelled"
  # A worker that froze while idle holds nothing of a job: the next job gives
  # it up after the worker timeout and prints whole on a new one.
  worker=$(ps -o pid=,args= --ppid "$SERVER_PID" | awk '/virtual:\/\/good/ {print $1}')
  [ -n "$worker" ] || fail "no worker process for good"
  kill -STOP "$worker"
  print_and_compare good image/pwg-raster om_kest1_48x68mm 1 "$WORK/one.pwg" "$WORK/good.prn" -- \
    --dpi 203 --paper 1 --pwg "$WORK/one.pwg"
  # Idle workers that exit are collected: none is left a zombie.
  for w in $(pgrep -P "$SERVER_PID"); do
    kill -9 "$w"
    for _ in $(seq 50); do
      ps -o stat= -p "$w" >/dev/null 2>&1 || break
      sleep 0.1
    done
    ps -o stat= -p "$w" >/dev/null 2>&1 && fail "the dead worker $w was left a zombie"
  done
  ;;

ports)
  # A serial printer (the virtual printer on a pseudo-terminal, as its own
  # process) at a speed, and a file: both through the driver's own ports.
  "$KESTSIM" --pty --capture "$WORK/serial.prn" >"$WORK/sim.out" 2>&1 &
  SIM_PID=$!
  pty=
  for _ in $(seq 100); do
    pty=$(head -n 1 "$WORK/sim.out" 2>/dev/null)
    [ -n "$pty" ] && break
    sleep 0.1
  done
  [ -c "$pty" ] || fail "kestsim gave no pseudo-terminal: $(cat "$WORK/sim.out")"
  add_printer serial "tty://$pty?baud=57600" kest_300
  add_printer file "kestfile://$WORK/file.prn" kest_203
  "$CHECK" png "$WORK/label300.png" --width 566 --height 803 || fail "making label300.png"
  "$CHECK" png "$WORK/label203.png" --width 383 --height 543 || fail "making label203.png"
  ipp "$(PRINTER_URI serial)" print-job.test -f "$WORK/label300.png" -d format=image/png \
    -d media=om_kest1_48x68mm || fail "printing on the serial printer"
  # kestsim writes what it received when it stops.
  kill "$SIM_PID"
  wait "$SIM_PID"
  SIM_PID=
  "$CHECK" compare "$WORK/serial.prn" --dpi 300 --paper 1 --png "$WORK/label300.png" ||
    fail "the serial printer printed something else"
  print_and_compare file image/png om_kest1_48x68mm 1 "$WORK/label203.png" "$WORK/file.prn" -- \
    --dpi 203 --paper 1 --png "$WORK/label203.png"
  ;;

concurrent)
  # Printers of both resolutions printing at once: each job is right.
  add_printer a300 "virtual://a300?capture=$WORK/a300.prn" kest_300
  add_printer b203 "virtual://b203?capture=$WORK/b203.prn" kest_203
  add_printer c300 "virtual://c300?colour&capture=$WORK/c300.prn" kest_300_colour
  "$CHECK" pwg "$WORK/a.pwg" --media om_kest13_80x113mm --dpi 300 --pages 3 || fail "making a.pwg"
  "$CHECK" pwg "$WORK/b.pwg" --media om_kest5_80x113mm --dpi 203 --pages 3 || fail "making b.pwg"
  "$CHECK" pwg "$WORK/c.pwg" --media om_kest1_48x68mm --dpi 300 --pages 2 --colour || fail "making c.pwg"
  for job in "a300 om_kest13_80x113mm 3 a.pwg" "b203 om_kest5_80x113mm 3 b.pwg" "c300 om_kest1_48x68mm 2 c.pwg"; do
    set -- $job
    extra=()
    [ "$1" = c300 ] && extra=(-d colourmode=color)
    ipptool -T 60 -t -f "$WORK/$4" -d format=image/pwg-raster -d media="$2" -d pages="$3" "${extra[@]}" \
      "$(PRINTER_URI "$1")" "$TESTS/print-job.test" >"$WORK/$1.out" 2>&1 &
  done
  for p in a300 b203 c300; do
    wait -n || { cat "$WORK"/*.out; fail "a job failed"; }
  done
  "$CHECK" compare "$WORK/a300.prn" --dpi 300 --paper 13 --pwg "$WORK/a.pwg" || fail "a300 printed something else"
  "$CHECK" compare "$WORK/b203.prn" --dpi 203 --paper 5 --pwg "$WORK/b.pwg" || fail "b203 printed something else"
  "$CHECK" compare "$WORK/c300.prn" --dpi 300 --paper 1 --colour --pwg "$WORK/c.pwg" ||
    fail "c300 printed something else"
  ;;

cups)
  source "$TESTS/cups_case.sh"
  ;;

soak)
  source "$TESTS/soak_case.sh"
  ;;

paper_out | unplug | serial_unplug | cancel | shutdown | concurrent_faults)
  "case_$CASE"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "PASS: $CASE"
