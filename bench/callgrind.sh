#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Instructions of one call of each workload of the benchmark, counted by
# callgrind: a figure that stays the same however busy the machine is.
# Each workload runs alone, warmed up, ITERATIONS times inside the loop
# ostrel_bench_loop, and only that loop is counted.  Prints one line per
# workload: its name and the instructions of one call.
#
#   bash bench/callgrind.sh build/default/bench/ostrel_bench [ITERATIONS]
set -euo pipefail

bench=${1:?usage: callgrind.sh BENCH [ITERATIONS]}
iterations=${2:-200}
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for workload in $("$bench" --list_workloads); do
    valgrind --tool=callgrind --callgrind-out-file="$out/counts" --collect-atstart=no \
        --toggle-collect=ostrel_bench_loop \
        "$bench" --workload="$workload" --iterations="$iterations" >/dev/null 2>"$out/log" ||
        { cat "$out/log" >&2; exit 1; }
    awk -v name="$workload" -v n="$iterations" \
        '/^(summary|totals):/ { total = $2 } END { printf "%s %.0f\n", name, total / n }' "$out/counts"
done
