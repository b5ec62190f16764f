#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Compares the ABI of a built library (libostrel.so, or a stand-in) with
# the baseline dump kept in the repository, or writes that baseline anew.
#   check_abi.sh LIB BASELINE                            # check (CTest abi.baseline*)
#   check_abi.sh --update LIB BASELINE HEADERS_DIR...    # refresh (tools/abi-baseline.sh)
#
# Only the interface counts: the exported functions and data and the types
# they reach, so internal helpers and types are free to change.  The check
# fails on any difference that abidiff reports, not only on the ones it calls
# incompatible (it gives that status to removals alone; a changed signature
# or struct layout breaks applications too).  An added export is new ABI as
# well: it lands together with a refreshed baseline, so that the reviewer
# sees it in the baseline's diff.  The library must carry debug information
# (Debug or RelWithDebInfo).
set -u
mode=check
if [ "${1:-}" = "--update" ]; then mode=update; shift; fi
if { [ "$mode" = check ] && [ $# -ne 2 ]; } || { [ "$mode" = update ] && [ $# -lt 3 ]; }; then
  echo "usage: check_abi.sh LIB BASELINE | check_abi.sh --update LIB BASELINE HEADERS_DIR..." >&2
  exit 2
fi
lib=$1 baseline=$2
shift 2

for tool in abidw abidiff readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: install abigail-tools and binutils (bash tools/setup.sh)" >&2
    exit 1
  fi
done

# Without DWARF abidw and abidiff fall back to the symbol table and would
# miss every change of a type or a signature.
if ! readelf -S --wide "$lib" | grep -q ' \.debug_info '; then
  echo "$lib has no debug information: build it with Debug or RelWithDebInfo" >&2
  exit 1
fi

if [ "$mode" = update ]; then
  # Only the public header's types, and no paths, source locations or
  # sequence numbers of this build: the dump changes only when the interface
  # does, so its diff is the ABI change.
  header_dirs=()
  for dir in "$@"; do header_dirs+=(--headers-dir "$dir"); done
  abidw --exported-interfaces-only --drop-private-types "${header_dirs[@]}" \
    --no-corpus-path --no-comp-dir-path --no-show-locs --short-locs --type-id-style hash \
    --out-file "$baseline" "$lib" || exit 1
  echo "wrote $baseline from $lib"
  exit 0
fi

# No --headers-dir2: the baseline has no source locations, against which
# abidiff would tell public types from private ones, so it would take every
# type for private and compare symbols alone.
abidiff --exported-interfaces-only "$baseline" "$lib"
status=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change, 8 incompatible.
if [ $status -eq 0 ]; then
  echo "ABI of $lib matches $baseline"
elif [ $status -ge 16 ] || [ $((status & 3)) -ne 0 ]; then
  echo "abidiff failed (status $status)"
elif [ $((status & 8)) -ne 0 ]; then
  echo "INCOMPATIBLE ABI change against $baseline: an interface was removed"
else
  echo "ABI change against $baseline (see above): if it is deliberate, refresh the"
  echo "baseline with tools/abi-baseline.sh and commit it with the change"
fi
exit $((status == 0 ? 0 : 1))
