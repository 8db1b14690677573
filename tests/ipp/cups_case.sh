# Sourced by run_ipp.sh for its "cups" case: a private cupsd in front of the
# private kestapp, with an IPP Everywhere queue made by `lpadmin -m everywhere`,
# and a PDF label printed with `lp` through CUPS' own filters (ghostscript
# rasterises it). What reaches the virtual printer must show the drawing.

for tool in cupsd lpadmin lp lpstat gs; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null || {
    echo "SKIP: $tool is missing (Debian cups, cups-client, cups-filters, ghostscript)"
    exit 77
  }
done
export PATH=$PATH:/usr/sbin

# cupsd runs its filters as an unprivileged user when started as root: they
# must reach the spool below the test's directory.
chmod 755 "$WORK"
CUPS=$WORK/cups
mkdir -p "$CUPS/etc/ppd" "$CUPS/spool/tmp" "$CUPS/cache" "$CUPS/state" "$CUPS/log"
chmod 755 "$CUPS" "$CUPS/spool"
cat >"$CUPS/etc/cups-files.conf" <<CONF
ServerRoot $CUPS/etc
RequestRoot $CUPS/spool
TempDir $CUPS/spool/tmp
CacheDir $CUPS/cache
StateDir $CUPS/state
DataDir /usr/share/cups
ServerBin /usr/lib/cups
ErrorLog $CUPS/log/error_log
AccessLog $CUPS/log/access_log
PageLog $CUPS/log/page_log
SystemGroup root
CONF

stop_cupsd() {
  [ -n "${CUPSD_PID:-}" ] || return 0
  kill "$CUPSD_PID" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$CUPSD_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$CUPSD_PID" 2>/dev/null
  wait "$CUPSD_PID" 2>/dev/null
  CUPSD_PID=
}
case_cleanup() { stop_cupsd; }
cups_failed() {
  echo "---- cupsd's log (last lines) ----"
  grep -v "^D" "$CUPS/log/error_log" 2>/dev/null | tail -n 30
  grep "\[Job" "$CUPS/log/error_log" 2>/dev/null | tail -n 30
  fail "$@"
}

# A free port is found by trying, as for kestapp.
CUPS_PORT=
for _ in 1 2 3 4 5 6 7 8; do
  CUPS_PORT=$((20000 + RANDOM % 30000))
  [ "$CUPS_PORT" = "$PORT" ] && continue
  cat >"$CUPS/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:$CUPS_PORT
LogLevel debug
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cupsd -f -c "$CUPS/etc/cupsd.conf" -s "$CUPS/etc/cups-files.conf" >"$CUPS/log/cupsd.out" 2>&1 &
  CUPSD_PID=$!
  for _ in $(seq 100); do
    kill -0 "$CUPSD_PID" 2>/dev/null || break
    (exec 3<>"/dev/tcp/127.0.0.1/$CUPS_PORT") 2>/dev/null && break 2
    sleep 0.1
  done
  stop_cupsd
done
[ -n "$CUPSD_PID" ] || { cat "$CUPS/log/cupsd.out"; cups_failed "cupsd did not start"; }
export CUPS_SERVER=127.0.0.1:$CUPS_PORT

add_printer label "virtual://label?capture=$WORK/label.prn" kest_300
# CUPS asks the printer for its attributes and writes the queue's PPD.
lpadmin -p kq -E -v "$(PRINTER_URI label)" -m everywhere || cups_failed "lpadmin -m everywhere failed"
for _ in $(seq 300); do
  [ -s "$CUPS/etc/ppd/kq.ppd" ] && lpstat -p kq 2>/dev/null | grep -q "enabled" && break
  sleep 0.1
done
[ -s "$CUPS/etc/ppd/kq.ppd" ] || cups_failed "CUPS made no PPD for the kestapp queue"
grep -q '^\*PageSize 48x68mm' "$CUPS/etc/ppd/kq.ppd" || cups_failed "the queue does not offer kestapp's 48 x 68 mm label"

# Two pages of 48 x 68 mm: a bar down the left edge (in every row, so that no
# run of blank rows is shortened) and a box at a different place on each.
cat >"$WORK/label.ps" <<'PS'
%!PS
<< /PageSize [136.063 192.756] >> setpagedevice
/mm { 72 mul 25.4 div } def
/label { % left top width height: the box, and the bar
  0 setgray
  /h exch def /w exch def /t exch def /l exch def
  l mm 68 t sub h sub mm w mm h mm rectfill
  1 mm 0 2 mm 68 mm rectfill
  showpage
} def
5 8 15 20 label
20 30 25 10 label
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$WORK/label.pdf" "$WORK/label.ps" ||
  fail "ghostscript made no PDF"
request=$(lp -d kq -o media=48x68mm "$WORK/label.pdf") || cups_failed "lp failed"
job=$(sed -n 's/^request id is \(kq-[0-9]*\).*/\1/p' <<<"$request")
[ -n "$job" ] || cups_failed "lp gave no job: $request"
for _ in $(seq 600); do
  lpstat -W completed -o kq 2>/dev/null | grep -q "^$job " && break
  sleep 0.1
done
lpstat -W completed -o kq | grep -q "^$job " || cups_failed "CUPS did not complete $job"
# The backend waits for kestapp's job to end, so the capture is written.
[ -s "$WORK/label.prn" ] || cups_failed "the virtual printer received nothing"
"$CHECK" boxes "$WORK/label.prn" --dpi 300 --length 68 --boxes "5,8,15,20;1,0,2,68|20,30,25,10;1,0,2,68" >"$WORK/boxes.out" || {
  cat "$WORK/boxes.out"
  fail "the printed pages are not the label drawn"
}
