#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Checks what a stand-in library exports:
#   check_exports.sh LIB SYMBOL_FILE HEADER... [-- NAME...]
# Its documented names are the functions that the HEADERs declare (a
# declaration starts a line with its type) and the NAMEs (names it stands
# in for that no header of ours declares, such as the C library's).  Fails
# on:
# - a defined dynamic symbol that is not documented, or a documented name
#   that is not exported;
# - a version script whose names disagree with the documented ones, are
#   out of order, or that opens a version node (the stand-ins' names stay
#   unversioned, as the platform's are).
set -u
export LC_ALL=C   # one collation for sort, comm and the symbol file's order
lib=$1 symbol_file=$2
shift 2
headers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do headers+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
fail=0

# Function names that a header declares: a line that begins with a type
# and reaches the name's opening parenthesis (comments begin otherwise).
declared() {
  grep -hE '^[a-z][A-Za-z0-9_ ]*[ *]+[a-z_][a-z0-9_]*\(' "$@" |
    sed -E 's/^[^(]*[ *]([a-z_][a-z0-9_]*)\(.*/\1/' | grep -vE '^(if|for|while|return|sizeof)$'
}

documented=$( (declared "${headers[@]}"; printf '%s\n' "$@") | sed '/^$/d' | sort -u)

listed=$(sed -n '/^[[:space:]]*global:/,/^[[:space:]]*local:/p' "$symbol_file" |
  sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);[[:space:]]*$/\1/p')
if [ "$listed" != "$(echo "$listed" | sort -u)" ]; then
  echo "symbol file names are not sorted and unique:"; diff <(echo "$listed") <(echo "$listed" | sort -u); fail=1
fi
if grep -qE '^[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\{' "$symbol_file"; then
  echo "$symbol_file opens a version node: the stand-in's names stay unversioned"; fail=1
fi

exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
report() {  # report WHAT LEFT RIGHT: the names in LEFT and not in RIGHT
  local extra
  extra=$(comm -23 <(echo "$2") <(echo "$3"))
  if [ -n "$extra" ]; then echo "$1:"; echo "$extra"; fail=1; fi
}
report "exported but not documented" "$exported" "$documented"
report "documented but not exported" "$documented" "$exported"
report "in the symbol file but not documented" "$(echo "$listed" | sort -u)" "$documented"
report "documented but not in the symbol file" "$documented" "$(echo "$listed" | sort -u)"

if [ $fail -eq 0 ]; then echo "$lib exports ($(echo "$exported" | wc -l)):" $exported; fi
exit $fail
