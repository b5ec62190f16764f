#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_readme.sh SOURCE_DIR BUILD_DIR: README.md says only what is so.
# Fails when:
# - it does not open with its two commands (tools/test.sh, tools/tour.sh)
#   followed by the sections "What the tour shows", "Using the library from
#   your own program" and "The ostrel tool";
# - a command it shows (a line of a sh block, or an inline `bash ...`,
#   `cmake ...`, `ctest ...`, `man ...` or `OSTREL=...`) is run neither by
#   CI (a line of .ci/run) nor by a test: those of "Using the library from
#   your own program" are abi.readme_program's; a `man -M build/default/man`
#   command is run here, on BUILD_DIR's pages;
# - a table is split by a blank line (rows after it without a header);
# - a path of the source tree that it names in backticks does not exist;
# - "What the tour shows" is not, step for step, the title and sentence
#   that tools/tour.sh prints;
# - it calls a section (or the tour) "above" or "below" where it is not;
# - it says how to install the packages but not to disable an enabled
#   socket unit before they go (removing them leaves its link dangling).
set -u
src=$1 build=$2
readme=$src/README.md
fail=0
bad() { echo "README.md: $*"; fail=1; }
trim() { sed -E 's/[[:space:]]+#[[:space:]].*$//; s/^[[:space:]]+//; s/[[:space:]]+$//'; }

# Its opening: the two commands, then the three sections.
first_block=$(awk '/^```sh$/ {on = 1; next} on && /^```$/ {exit} on' "$readme")
[ "$first_block" = $'bash tools/test.sh\nbash tools/tour.sh' ] ||
  bad "the first commands are not 'bash tools/test.sh' and 'bash tools/tour.sh': $first_block"
headings=$(grep '^## ' "$readme" | head -n 3)
[ "$headings" = $'## What the tour shows\n## Using the library from your own program\n## The ostrel tool' ] ||
  bad "the first sections are not the tour, using the library, the tool: $headings"
first_heading_line=$(grep -n '^## ' "$readme" | head -n 1 | cut -d: -f1)
first_block_line=$(grep -n '^```sh$' "$readme" | head -n 1 | cut -d: -f1)
[ "$first_block_line" -lt "$first_heading_line" ] || bad "the two commands do not come before the first section"

# The commands: sh block lines and inline commands, each with the section
# it stands in.
commands=$(awk '
  /^## / {section = substr($0, 4)}
  /^```sh$/ {block = 1; next}
  block && /^```$/ {block = 0; next}
  block && NF {print section "\t" $0; next}
  /^```/ {other = !other; next}
  !other {
    line = $0
    while (match(line, /`[^`]+`/)) {
      span = substr(line, RSTART + 1, RLENGTH - 2)
      if (span ~ /^(bash|cmake|ctest|man) / || span ~ /^OSTREL=/) print section "\t" span
      line = substr(line, RSTART + RLENGTH)
    }
  }' "$readme")
ci=$(grep -v '^#' "$src/.ci/run" | trim)
while IFS=$'\t' read -r section cmd; do
  cmd=$(printf '%s\n' "$cmd" | trim)
  [ -n "$cmd" ] || continue
  if [ "$section" = "Using the library from your own program" ]; then
    continue  # abi.readme_program runs them
  elif grep -qxF -- "$cmd" <<<"$ci"; then
    continue
  elif [[ $cmd == "man -M build/default/man "* ]]; then
    if [ -d "$build/man" ]; then
      MANWIDTH=80 man -M "$build/man" "${cmd#man -M build/default/man }" >/dev/null 2>&1 || bad "'$cmd' fails"
    fi
  else
    bad "'$cmd' (in \"$section\") is run neither by .ci/run nor by a test"
  fi
done <<<"$commands"

# Tables: after a blank line, a row starts a table only with its header.
awk '
  /^```/ {code = !code}
  code {prev = $0; next}
  /^\|/ && prev ~ /^[[:space:]]*$/ && before ~ /^\|/ { split_at = NR }
  /^\|/ && split_at == NR - 1 && $0 !~ /^\|[-: |]+\|$/ { print "README.md:" NR - 1 ": a table split by a blank line"; bad = 1 }
  { if ($0 !~ /^[[:space:]]*$/) before = $0; prev = $0 }
  END { exit bad }' "$readme" || fail=1

# Paths of the source tree.
grep -oE '`(src|tests|tools|platform|sim|include|doc|dist|fuzz|bench|examples|cmake|\.ci)/[^` ]*`' "$readme" |
  tr -d '`' | sort -u | while read -r path; do
    case $path in *'<'*|*'*'*|*'{'*|*'...'*) continue ;; esac
    [ -e "$src/$path" ] || echo "README.md: names $path, which does not exist"
  done | grep . && fail=1

# The tour: each step's title and sentence, in order, as tools/tour.sh prints them.
norm() { tr '\n' ' ' | sed -E 's/[[:space:]]+/ /g; s/^ //; s/ $//'; }
tour_section=$(awk '/^## What the tour shows$/ {on = 1; next} on && /^## / {exit} on' "$readme" | norm)
steps=$(sed -n '/^  step "/{N;s/^  step "\([^"]*\)" \\\n *"\([^"]*\)"$/- **\1.** \2/p}' "$src/tools/tour.sh")
[ -n "$steps" ] || bad "no steps found in tools/tour.sh"
expected=$(printf '%s\n' "$steps" | norm)
bullets=$(awk '/^## What the tour shows$/ {on = 1; next} on && /^## / {exit} on && /^- /' "$readme" | wc -l)
[ "$bullets" -eq "$(printf '%s\n' "$steps" | wc -l)" ] ||
  bad "\"What the tour shows\" has $bullets items, the tour $(printf '%s\n' "$steps" | wc -l) steps"
case $tour_section in
  *"$expected"*) ;;
  *) bad "\"What the tour shows\" is not the tour's steps as tools/tour.sh prints them:"
     printf '%s\n' "$steps" ;;
esac

# "Section" above / below, and the tour above / below, also across a line
# break.
awk '
  NR == FNR { if (/^## /) at[substr($0, 4)] = FNR; if ($0 == "## What the tour shows") at["the tour"] = FNR; line[FNR] = $0; last = FNR; next }
  END {
    for (n = 1; n <= last; n++) {
      text = line[n] " " line[n + 1]
      rest = text; off = 0
      while (match(rest, /("[^"]+"|[Tt]he tour) (above|below)/)) {
        start = off + RSTART
        ref = substr(rest, RSTART, RLENGTH)
        off += RSTART + RLENGTH - 1; rest = substr(rest, RSTART + RLENGTH)
        if (start > length(line[n])) break
        dir = ref; sub(/.* /, "", dir)
        name = ref; sub(/ (above|below)$/, "", name); gsub(/"/, "", name)
        gsub(/[[:space:]]+/, " ", name); if (name == "The tour") name = "the tour"
        if (!(name in at)) continue
        if ((dir == "above" && at[name] > n) || (dir == "below" && at[name] < n)) {
          print "README.md:" n ": says \"" ref "\", but it is not"; bad = 1
        }
      }
    }
    exit bad
  }' "$readme" "$readme" || fail=1

if grep -q 'apt install ./build/debian' "$readme" &&
   ! tr '\n' ' ' <"$readme" | grep -qE 'systemctl --user disable --now[[:space:]]+ostrel-simd.socket`, then `apt remove'; then
  bad "it installs the packages but does not say to disable the socket unit before removing them"
fi

[ "$fail" -eq 0 ] && echo "README.md: its commands run, its tables, paths, tour and references hold"
exit "$fail"
