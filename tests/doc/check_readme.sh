#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_readme.sh SOURCE_DIR BUILD_DIR: README.md and the guides in doc/
# say only what is so.  Fails when:
# - README.md does not open with its two commands (tools/test.sh,
#   tools/tour.sh) followed by the sections "Your first program", "Using
#   the library from your own program" and "The guides";
# - a command that README.md or a guide shows (a line of a sh block, or an
#   inline `bash ...`, `cmake ...`, `ctest ...`, `man ...` or `OSTREL=...`,
#   also one that a line break cuts)
#   is run neither by CI (a line of .ci/run) nor by a test: those of
#   README's "Your first program" and "Using the library from your own
#   program" are abi.readme_program's; a `man -M build/default/man`
#   command is run here, on BUILD_DIR's pages;
# - a table is split by a blank line (rows after it without a header);
# - a path of the source tree that it names in backticks does not exist;
# - "What the tour shows" (doc/tour.md) is not, step for step, the title
#   and sentence that tools/tour.sh prints;
# - it calls a section of its own (or the tour) "above" or "below" where it
#   is not;
# - it says how to install the packages but not to disable an enabled
#   socket unit before they go (removing them leaves its link dangling).
set -u
src=$1 build=$2
readme=$src/README.md
tour=$src/doc/tour.md
fail=0
trim() { sed -E 's/[[:space:]]+#[[:space:]].*$//; s/^[[:space:]]+//; s/[[:space:]]+$//'; }
ci=$(grep -v '^#' "$src/.ci/run" | trim)

# README's opening: the two commands, then the three sections.
bad() { echo "README.md: $*"; fail=1; }
first_block=$(awk '/^```sh$/ {on = 1; next} on && /^```$/ {exit} on' "$readme")
[ "$first_block" = $'bash tools/test.sh\nbash tools/tour.sh' ] ||
  bad "the first commands are not 'bash tools/test.sh' and 'bash tools/tour.sh': $first_block"
headings=$(grep '^## ' "$readme" | head -n 3)
[ "$headings" = $'## Your first program\n## Using the library from your own program\n## The guides' ] ||
  bad "the first sections are not the first program, using the library, the guides: $headings"
first_heading_line=$(grep -n '^## ' "$readme" | head -n 1 | cut -d: -f1)
first_block_line=$(grep -n '^```sh$' "$readme" | head -n 1 | cut -d: -f1)
[ "$first_block_line" -lt "$first_heading_line" ] || bad "the two commands do not come before the first section"

# check_commands FILE: its sh block lines and inline commands, each with the
# section it stands in, are CI's, a test's or a man command run here.
check_commands() {
  local file=$1 section cmd commands
  commands=$(awk '
    /^## / {section = substr($0, 4)}
    /^```sh$/ {block = 1; next}
    block && /^```$/ {block = 0; next}
    block && NF {print section "\t" $0; next}
    /^```/ {other = !other; carry = ""; next}
    other {next}
    NF == 0 {carry = ""; next}
    {
      # A span that a line break cuts goes on with the next line.
      line = carry $0; carry = ""
      while (match(line, /`[^`]+`/)) {
        span = substr(line, RSTART + 1, RLENGTH - 2)
        if (span ~ /^(bash|cmake|ctest|man) / || span ~ /^OSTREL=/) print section "\t" span
        line = substr(line, RSTART + RLENGTH)
      }
      if (index(line, "`")) carry = substr(line, index(line, "`")) " "
    }' "$file")
  while IFS=$'\t' read -r section cmd; do
    cmd=$(printf '%s\n' "$cmd" | trim)
    [ -n "$cmd" ] || continue
    if [ "$file" = "$readme" ] && { [ "$section" = "Your first program" ] ||
                                    [ "$section" = "Using the library from your own program" ]; }; then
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
}

# check_tables FILE: after a blank line, a row starts a table only with its header.
check_tables() {
  awk -v name="$name" '
    /^```/ {code = !code}
    code {prev = $0; next}
    /^\|/ && prev ~ /^[[:space:]]*$/ && before ~ /^\|/ { split_at = NR }
    /^\|/ && split_at == NR - 1 && $0 !~ /^\|[-: |]+\|$/ { print name ":" NR - 1 ": a table split by a blank line"; bad = 1 }
    { if ($0 !~ /^[[:space:]]*$/) before = $0; prev = $0 }
    END { exit bad }' "$1"
}

# check_paths FILE: the paths of the source tree that it names exist.
check_paths() {
  grep -oE '`(src|tests|tools|platform|platform-interface|wire|sim|include|doc|dist|debian|fuzz|bench|examples|cmake|\.ci)/[^` ]*`' "$1" |
    tr -d '`' | sort -u | while read -r path; do
      case $path in *'<'*|*'*'*|*'{'*|*'...'*) continue ;; esac
      [ -e "$src/$path" ] || echo "$name: names $path, which does not exist"
    done | grep . && return 1
  return 0
}

# check_references FILE: "Section" above / below, and the tour above /
# below, also across a line break, name a section of FILE where it is.
check_references() {
  awk -v name="$name" '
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
          refname = ref; sub(/ (above|below)$/, "", refname); gsub(/"/, "", refname)
          gsub(/[[:space:]]+/, " ", refname); if (refname == "The tour") refname = "the tour"
          if (!(refname in at)) continue
          if ((dir == "above" && at[refname] > n) || (dir == "below" && at[refname] < n)) {
            print name ":" n ": says \"" ref "\", but it is not"; bad = 1
          }
        }
      }
      exit bad
    }' "$1" "$1"
}

# check_packages FILE: installing the packages comes with disabling the
# socket unit before they go.
check_packages() {
  if grep -q 'apt install ./build/debian' "$1" &&
     ! tr '\n' ' ' <"$1" | grep -qE 'systemctl --user disable --now[[:space:]]+ostrel-simd.socket`, then `apt remove'; then
    bad "it installs the packages but does not say to disable the socket unit before removing them"
  fi
}

guides=("$src"/doc/*.md)
[ -e "${guides[0]}" ] || { echo "doc/: no guides"; fail=1; guides=(); }
for file in "$readme" "${guides[@]}"; do
  name=${file#"$src"/}
  bad() { echo "$name: $*"; fail=1; }
  check_commands "$file"
  check_tables "$file" || fail=1
  check_paths "$file" || fail=1
  check_references "$file" || fail=1
  check_packages "$file"
done

# The tour: each step's title and sentence, in order, as tools/tour.sh prints them.
name=doc/tour.md
bad() { echo "$name: $*"; fail=1; }
norm() { tr '\n' ' ' | sed -E 's/[[:space:]]+/ /g; s/^ //; s/ $//'; }
if [ -f "$tour" ]; then
  tour_section=$(awk '/^## What the tour shows$/ {on = 1; next} on && /^## / {exit} on' "$tour" | norm)
  steps=$(sed -n '/^  step "/{N;s/^  step "\([^"]*\)" \\\n *"\([^"]*\)"$/- **\1.** \2/p}' "$src/tools/tour.sh")
  [ -n "$steps" ] || bad "no steps found in tools/tour.sh"
  expected=$(printf '%s\n' "$steps" | norm)
  bullets=$(awk '/^## What the tour shows$/ {on = 1; next} on && /^## / {exit} on && /^- /' "$tour" | wc -l)
  [ "$bullets" -eq "$(printf '%s\n' "$steps" | wc -l)" ] ||
    bad "\"What the tour shows\" has $bullets items, the tour $(printf '%s\n' "$steps" | wc -l) steps"
  case $tour_section in
    *"$expected"*) ;;
    *) bad "\"What the tour shows\" is not the tour's steps as tools/tour.sh prints them:"
       printf '%s\n' "$steps" ;;
  esac
else
  bad "does not exist: the tour's steps have no page"
fi

[ "$fail" -eq 0 ] && echo "README.md and doc/*.md: their commands run, their tables, paths, tour and references hold"
exit "$fail"
