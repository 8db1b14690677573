#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR SOURCE_DIR CXX CMAKE [CXXFLAGS]
# Installs the build into a temporary prefix, moves the prefix, and uses the
# moved tree: programs, man pages, completion, a print, the example built
# with pkg-config (and with the CMake package) asking a printer for its status.
set -euo pipefail
build=$1 src=$2 cxx=$3 cmake=$4 cxxflags=${5:-}
work=$(mktemp -d /tmp/kest-install-XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix=$work/moved
bindir=$prefix/bin
libdir=$(dirname "$(find "$prefix" -name libkestplat.so | head -1)")
[ -d "$libdir" ] || fail "no libkestplat.so in the installed tree"

# Every program, with its manual page and completion; nothing points back
# into the build tree or the first prefix.
for p in kestprint kestctl kestsim; do
  [ -x "$bindir/$p" ] || fail "$p not installed"
  [ -f "$prefix/share/man/man1/$p.1" ] || fail "no manual page for $p"
  [ -f "$prefix/share/bash-completion/completions/$p" ] || fail "no completion for $p"
done
# With kestapp, the examples of a system install: its systemd unit, which
# systemd accepts (pointed at the moved kestapp), and the udev rule.
if [ -x "$bindir/kestapp" ]; then
  examples=$prefix/share/doc/kestarm/examples
  [ -f "$examples/60-kestarm-usb-printers.rules" ] || fail "the udev rule is not installed"
  grep -q '^ExecStart=/.*/kestapp server ' "$examples/kestapp.service" || fail "the systemd unit is not installed"
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit"
    sed "s|^ExecStart=[^ ]*|ExecStart=$bindir/kestapp|" "$examples/kestapp.service" >"$work/unit/kestapp.service"
    systemd-analyze verify --man=no "$work/unit/kestapp.service" || fail "systemd does not accept the unit"
  fi
fi
for f in libkestarm-300.so libkestarm-203.so pkgconfig/kestarm.pc cmake/kestarm/kestarmConfig.cmake; do
  [ -e "$libdir/$f" ] || fail "$f not installed"
done
# (Text files only: the programs' debug information names their sources.)
if grep -rlIF -e "$build" -e "$work/staged" "$prefix" >/dev/null; then
  fail "the installed tree names the build tree or the install prefix: $(grep -rlIF -e "$build" -e "$work/staged" "$prefix")"
fi
for f in "$bindir"/* "$libdir"/*.so; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qv ORIGIN; then fail "$f has a run path outside its tree"; fi
done

# The programs run from the moved tree, with its own libraries.
version=$(env -u KESTARM_LIBDIR "$bindir/kestprint" --version)
[[ $version == kestprint* ]] || fail "kestprint --version said: $version"
env -u KESTARM_LIBDIR "$bindir/kestprint" -q --capture "$work/label.prn" --preview "$work/label.png" \
  "$src/tools/samples/label.png" || fail "kestprint could not print from the moved tree"
[ -s "$work/label.prn" ] && [ -s "$work/label.png" ] || fail "nothing reached the virtual printer"
env -u KESTARM_LIBDIR "$bindir/kestprint" -q --dpi 203 "$src/tools/samples/label.png" ||
  fail "the 203 dpi build does not print from the moved tree"

# The README shows the example as it is.
awk '/^```cpp$/ {on = 1; next} /^```$/ {on = 0} on' "$src/README.md" | diff -u "$src/examples/printer_status.cpp" - ||
  fail "the README's copy of examples/printer_status.cpp differs from it"

# The example, built against the moved tree with pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_libdir=$(pkg-config --variable=libdir kestarm)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$libdir" && pwd -P)" ] || fail "pkg-config's libdir is $pc_libdir"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -Wall -Wextra -Werror $cxxflags -o "$work/printer_status" "$src/examples/printer_status.cpp" \
  $(pkg-config --cflags --libs kestarm) -Wl,-rpath,"$pc_libdir"

# A serial printer on a pseudo-terminal (kestsim from the moved tree) answers it.
mkfifo "$work/sim.out"
"$bindir/kestsim" --pty >"$work/sim.out" &
sim_pid=$!
exec 3<"$work/sim.out"
read -r -t 20 pty <&3 || fail "kestsim gave no pseudo-terminal"
answer=$("$work/printer_status" COM1: "tty:$pty") || fail "the example failed: $answer"
grep -q ' ready$' <<<"$answer" || fail "the example's answer: $answer"
echo "pkg-config example: $answer"

# The same example through the CMake package.
"$cmake" -S "$src/examples" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" >/dev/null
"$cmake" --build "$work/example-build" >/dev/null
answer=$("$work/example-build/printer_status" COM1: "tty:$pty") || fail "the CMake-built example failed: $answer"
grep -q ' ready$' <<<"$answer" || fail "the CMake-built example's answer: $answer"
echo "CMake package example: $answer"
exec 3<&-
echo "installed, moved and used: $prefix"
