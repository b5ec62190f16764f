#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (preset fuzz) and runs each over its seed corpus
# for SECONDS seconds (default 60).  New inputs go to a temporary directory,
# never into the repository; a finding (crash, leak, sanitizer report or
# violated property) stops the run with its input saved under build/fuzz/findings/.
#   tools/fuzz.sh            # about a minute per target, as CI runs it
#   tools/fuzz.sh 3600       # an hour per target
#   tools/fuzz.sh 60 decode_reply_fuzzer   # one target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode_reply_fuzzer encode_records_fuzzer reply_readers_fuzzer ca_name_lookup_fuzzer sim_requests_fuzzer bus_frame_fuzzer bus_hub_fuzzer fault_rule_fuzzer control_answer_fuzzer capture_packet_fuzzer)

bash tools/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
findings=build/fuzz/findings
mkdir -p "$findings"
for t in "${targets[@]}"; do
  [ -x "build/fuzz/fuzz/$t" ] || { echo "no fuzz target $t"; exit 1; }
  work=$(mktemp -d)
  corpus=fuzz/corpus/${t%_fuzzer}
  echo "== $t: ${seconds}s over $corpus"
  if ! "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$t-" "$work" "$corpus" 2>"$work.log"; then
    tail -n 60 "$work.log"
    echo "FINDING in $t (input saved under $findings)"
    rm -rf "$work"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work.log" | sed "s/^/$t: /"
  rm -rf "$work" "$work.log"
done
echo "fuzzing: no findings"
