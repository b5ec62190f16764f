#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# environment_test.sh CTEST BUILD_DIR SIMD: the suite passes whatever the
# caller's environment holds.  Tests that reach the service as users do
# (the tool on the default store, a library call through the stand-in, the
# installed kit) run under CTest again: while a foreign ostrel-simd, on an
# empty store, serves the caller's default bus and MTS_STANDIN_BUS names it;
# then with MTS_STANDIN_BUS, OSTREL_STORE and OSTREL_STORE_ROOT naming what
# does not exist.
set -u
ctest=$1 build=$2 simd=$3
tests='ToolTest\.CertsListsTheRecordsAsATable|ToolTest\.CaNameFromTheRecordAndFromTheRuntimeStore|ToolTest\.RevocationCheck|ToolTest\.LdapGroup|'
tests+='ExchangeTest\.SendsToTheServiceAndReceivesTheResponseByToken|ServiceTest\.ListsOneRecordPerStoreCertificate'

dir=$(mktemp -d)
simd_pid=
cleanup() {
  [ -n "$simd_pid" ] && kill "$simd_pid" 2>/dev/null && wait "$simd_pid"
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -m 700 "$dir/runtime"
mkdir "$dir/empty-store" "$dir/run"
export XDG_RUNTIME_DIR=$dir/runtime
"$simd" --store "$dir/empty-store" --workers 1 2>"$dir/simd.log" &
simd_pid=$!
for _ in $(seq 300); do
  grep -q '^ostrel-simd: started' "$dir/simd.log" && break
  sleep 0.1
done
grep -q '^ostrel-simd: started' "$dir/simd.log" || { echo "the foreign daemon did not start:"; cat "$dir/simd.log"; exit 1; }

# A test directory of its own that holds the build's tests, so that this
# run's logs stay apart from those of the run it is part of.
echo "subdirs(\"$build\")" >"$dir/run/CTestTestfile.cmake"
fail=0
# run REGEX MIN: the tests that REGEX names, at least MIN of them (a build
# without the installed-kit test has one fewer), all pass.
run() {
  echo "== with MTS_STANDIN_BUS=${MTS_STANDIN_BUS-} OSTREL_STORE=${OSTREL_STORE-}"
  local out count
  out=$(cd "$dir/run" && "$ctest" -R "^($1)\$" --output-on-failure 2>&1)
  echo "$out"
  count=$(echo "$out" | sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p')
  [ -n "$count" ] && [ "$count" -ge "$2" ] || fail=1
}
export MTS_STANDIN_BUS=$XDG_RUNTIME_DIR/ostrel/bus
run "$tests|abi\.installed_package_is_usable" 5
export MTS_STANDIN_BUS=$dir/nobody/bus OSTREL_STORE=$dir/nowhere OSTREL_STORE_ROOT=$dir/nowhere
run "$tests" 5
exit $fail
