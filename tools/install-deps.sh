#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing:
#   tools/install-deps.sh           the programs and libraries
#   tools/install-deps.sh --tests   also the tests and benchmarks
#   tools/install-deps.sh --fuzz    also clang and its sanitizer runtime (fuzz targets)
# Works as root (a fresh container has no sudo) and as a user with sudo; asks
# for nothing when every package is there already.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libpng-dev libjpeg-dev libpappl-dev)
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(libgtest-dev libgmock-dev libbenchmark-dev binutils cups-ipp-utils procps netpbm cups cups-filters ghostscript) ;;
    --fuzz) packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev) ;;
    *) echo "usage: $0 [--tests] [--fuzz]" >&2; exit 1 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then missing+=("$p"); fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "install these packages (or their equivalents): ${missing[*]}" >&2
  exit 1
fi
if [ "$(id -u)" = 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "installing ${missing[*]} needs root: run this as root or install sudo" >&2
  exit 1
fi
echo "installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
