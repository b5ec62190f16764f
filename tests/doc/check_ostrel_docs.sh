#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_ostrel_docs.sh TOOL PAGE.scd COMPLETION: the ostrel page says what
# the tool's own --help says, so that a changed option shows here, and the
# bash completion reads that help rather than keeping lists of its own.
# Fails when, in either direction:
# - a global option of `ostrel --help` is not an entry of the page's OPTIONS;
# - a subcommand has no "## SUB" section under COMMANDS;
# - an option of `ostrel SUB --help` (other than -h, --help) is not an entry
#   of its section, or a positional argument is not named there;
# - an exit code of the help is not an entry of EXIT STATUS.
set -u
tool=$1 page=$2 completion=$3
fail=0

# The first column of the lines under HEADING: in the help's layout.
help_column() { awk -v h="$1:" '$0 == h {on = 1; next} /^[^ ]/ {on = 0} on && /^  [^ ]/ {print $1}'; }
options_of() { help_column Options | tr ',' '\n' | grep -v -x -e '-h' -e '--help' | sort -u; }

# The lines of the page between "HEADING" and the next heading of that level
# or above.
section() { awk -v h="$1" -v lvl="$2" '
  $0 == h {on = 1; next}
  on && /^#/ { n = match($0, /^#+/); if (RLENGTH <= lvl) exit }
  on {print}' "$page"; }
# The options of the entries ("*--flag* _ARG_", "*-o*, *--output* _OUT_").
entry_options() { grep -E '^\*-' | grep -oE '\*--?[a-zA-Z][a-z-]*\*' | tr -d '*' | sort -u; }

# Sets A and B (one item a line) must be equal; names the differences.
same() {
  local what=$1 a=$2 b=$3 extra missing
  missing=$(comm -23 <(echo "$a" | sed '/^$/d') <(echo "$b" | sed '/^$/d'))
  extra=$(comm -13 <(echo "$a" | sed '/^$/d') <(echo "$b" | sed '/^$/d'))
  if [ -n "$missing" ]; then echo "$what lacks:" $missing; fail=1; fi
  if [ -n "$extra" ]; then echo "$what has, but the help does not:" $extra; fail=1; fi
}

help=$("$tool" --help) || { echo "ostrel --help failed"; exit 1; }
globals=$(echo "$help" | help_column Options | tr ',' '\n' | sort -u)
subcommands=$(echo "$help" | help_column Subcommands | sort -u)
if [ -z "$globals" ] || [ -z "$subcommands" ]; then echo "cannot read ostrel --help"; exit 1; fi

same "the page's OPTIONS" "$globals" "$(section '# OPTIONS' 1 | entry_options)"
same "the page's COMMANDS" "$subcommands" "$(section '# COMMANDS' 1 | sed -n 's/^## \([^ ]*\).*/\1/p' | sort -u)"

for sub in $subcommands; do
  sub_help=$("$tool" "$sub" --help) || { echo "ostrel $sub --help failed"; fail=1; continue; }
  text=$(section "## $sub" 2)
  same "the page's $sub section" "$(echo "$sub_help" | options_of)" "$(echo "$text" | entry_options)"
  for arg in $(echo "$sub_help" | help_column Positionals); do
    if ! echo "$text" | grep -q "_${arg}_"; then echo "the page's $sub section does not name $arg"; fail=1; fi
  done
done

same "the page's EXIT STATUS" "$(echo "$help" | help_column 'Exit codes' | sort -u)" \
  "$(section '# EXIT STATUS' 1 | sed -n 's/^\*\([0-9]*\)\*$/\1/p' | sort -u)"

# The completion holds no list of its own: it reads the tool's help.
if grep -qE '^ *local (subcommands|global_options)=' "$completion"; then
  echo "the completion keeps a list of subcommands or options of its own instead of reading the help"; fail=1
fi

[ $fail -eq 0 ] && echo "the page and the completion cover:" $subcommands
exit $fail
