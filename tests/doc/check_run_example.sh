#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_run_example.sh PAGE.scd TOOL DEMO_DIR: the shell test among
# ostrel(1)'s EXAMPLES, as a reader copies it (the installed demo's path
# made the build's, the tool first on PATH), passes under ostrel run and
# leaves nothing in TMPDIR.
set -u
page=$1 tool=$2 demo=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The block that writes ca-test.sh, then the command that runs it.
awk '/^# EXAMPLES$/ {on = 1} on && /^```$/ {block = !block; next} on && block' "$page" |
  awk '/^cat >ca-test.sh <</ {found = 1} found {print} found && /^ostrel run / {exit}' |
  sed "s|/usr/local/share/ostrel/demo|$demo|" >"$tmp/example.sh"
grep -q '^ostrel run -- bash -e ca-test.sh$' "$tmp/example.sh" || { cat "$tmp/example.sh"; echo "no shell test under ostrel run in the EXAMPLES"; exit 1; }
mkdir "$tmp/work" "$tmp/runs"
(cd "$tmp/work" && PATH="$(dirname "$tool"):$PATH" TMPDIR="$tmp/runs" XDG_RUNTIME_DIR= \
  MTS_STANDIN_BUS= OSTREL_STORE= bash -e "$tmp/example.sh") >"$tmp/out" 2>&1 ||
  { cat "$tmp/out"; echo "the example's test failed"; exit 1; }
grep -q '^synced: store generation 1, 1 notification(s) sent$' "$tmp/out" || { cat "$tmp/out"; echo "no sync"; exit 1; }
[ -z "$(ls -A "$tmp/runs")" ] || { ls -la "$tmp/runs"; echo "the run left something behind"; exit 1; }
echo "ostrel(1)'s shell test passes under ostrel run"
