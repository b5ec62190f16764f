#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_completion.sh TOOL COMPLETION: the bash completion of ostrel, loaded
# as bash-completion loads it and called as bash calls it on TAB, with the
# tool under test as the command word.
set -u
tool=$1
# shellcheck source=/dev/null
source "$2" || exit 1
complete -p ostrel >/dev/null || { echo "the file does not register a completion for ostrel"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/store" "$dir/stash"
touch "$dir/valid.pem" "$dir/store.txt" "$dir/my cert.pem"

fail=0
# expect "A,B,..." WORD... : completing the last word gives exactly the
# candidates A, B, ... (each may hold blanks).
expect() {
  local want=$1
  shift
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _ostrel
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -s -d ,)
  if [ "$got" != "$want" ]; then
    echo "ostrel $*<TAB>: got '$got', want '$want'"
    fail=1
  fi
}

cases=(
  # the subcommands, and the global options, before the subcommand
  "verify|ver"
  "ca-name,calls,capture,certs,chart,clock|c"
  "decode|--store $dir de"
  "--no-sim|--no"
  "--store|--vdc 3 --st"
  "--help,--no-sim,--quiet,--store,--time,--trace,--vdc,--verbose,--version|--"
  # after the subcommand, its own options from its --help
  "--flags,--format|--store $dir verify --f"
  "--help,--hex,--output|encode --"
  "--count|watch --co"
  "--json|certs --js"
  "revocation-check|help rev"
  "--record,--remote|ca-name --re"
  # option values: formats, directories, files
  "DER,PEM,der,pem|verify --format "
  "pem|revocation-check --format p"
  "$dir/stash,$dir/store|--store $dir/st"
  "$dir/valid.pem|verify $dir/va"
  "$dir/my cert.pem|decode $dir/my"
  "|--vdc "
  # flags take no value; --json takes one only after "=", as one word or as
  # bash splits it at "="
  "--json|paths --remote --j"
  "--json=short|paths --json="
  "short|paths --json = "
  "$dir/valid.pem|ca-name --remote --record 1 $dir/va"
  # an option of two values, a global option after the subcommand
  "|verify --remote site-a "
  "$dir/valid.pem|verify --remote site-a site-b $dir/va"
  "$dir/stash,$dir/store|verify --store $dir/st"
  # positionals: a set, nothing for a name, the options when none is left
  "add,clear,list|fault "
  "|ldap-group "
  "--bus,--count,--help,--json,--timeout,-h|watch "
  "--async,--bus,--help,--json,--save,-h|certs "
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  read -r -a words <<<"${c#*|}"
  [[ ${c#*|} == *" " ]] && words+=("")
  expect "$want" "${words[@]}"
done
[ $fail -eq 0 ] && echo "${#cases[@]} completions as expected"
exit $fail
