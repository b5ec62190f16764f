#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Installs the Debian packages that one workflow needs, if they are missing:
#   bash tools/setup.sh [default|clang|asan|valgrind|fuzz|coverage|release|all]
# (default: what the default build, its tests and the tour need; release:
# the licence check, the units' check and the Debian packages' build).  It prints
# one line per step; apt's own output goes to a log file, shown only when a
# step fails.  It says so before it uses sudo.
set -euo pipefail
what=${1:-default}

# The default build: the library, the kit, the tests, the benchmark and the
# man pages.  valgrind's header lets a test scale itself down under valgrind.
# tshark (with capinfos) reads the captures of `ostrel capture` through the
# Lua dissector, and rsvg-convert renders the charts of `ostrel chart`.
# strace counts the daemon's reads of a store file per change.
# python3-cryptography-vectors brings the NIST PKITS data that the
# simulator's path validation test runs.
base=(cmake ninja-build g++ pkg-config libssl-dev libcli11-dev nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev binutils abigail-tools valgrind
      scdoc man-db groff-base libsystemd-dev tshark librsvg2-bin strace
      python3-cryptography-vectors)
clang=(clang libclang-rt-14-dev)
# reuse lint checks the licence lines; systemd-analyze the units; dpkg-dev,
# debhelper, fakeroot and lintian build and review the Debian packages.
release=(reuse systemd dpkg-dev debhelper fakeroot lintian)
case "$what" in
  default|tour) packages=("${base[@]}") ;;
  clang|asan|fuzz) packages=("${base[@]}" "${clang[@]}") ;;
  valgrind) packages=("${base[@]}") ;;
  coverage) packages=("${base[@]}" gcovr) ;;
  release) packages=("${base[@]}" "${release[@]}") ;;
  all) packages=("${base[@]}" "${clang[@]}" gcovr "${release[@]}") ;;
  *) echo "setup.sh: unknown workflow '$what' (default, clang, asan, valgrind, fuzz, coverage, release, all)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: installing needs root; running apt-get through sudo"
  sudo_cmd=(sudo)
fi
log=$(mktemp "${TMPDIR:-/tmp}/ostrel-setup.XXXXXX.log")
step() {
  local what=$1
  shift
  echo "setup: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: failed: $what; the log ($log) ends:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
step "updating the package lists" "${sudo_cmd[@]}" apt-get update -q
step "installing ${missing[*]}" "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
echo "setup: done (log: $log)"
