#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_readme_program.sh BUILD_DIR README: does what README's section
# "Using the library from your own program" says, word for word, taking the
# program, the CMakeLists.txt and every shell command from the README
# itself.  HOME is a temporary directory (the README installs into
# ~/ostrel), and build/default names BUILD_DIR; nothing else is changed:
# - the install command, run where build/default is;
# - app.c built with the pkg-config command and, separately, with the
#   CMakeLists.txt and its cmake commands (app.c also compiles with every
#   warning as C99);
# - for each of the two programs, the three shells: ostrel-simd started on
#   a store of its own, the program run as a process of its own with no
#   LD_LIBRARY_PATH, then the store changed and the tool run; the
#   program's output must be the verification, the store's records and the
#   notification, with the codec's trace lines in trace.log only;
# - the test under ostrel run: app-test.sh and the CMakeLists.txt's test
#   lines as the section shows them, then its cmake and ctest commands,
#   whose one test must pass; and the tool that pkg-config names;
# - the man command of the section;
# and, first, README's "Your first program" the same way: its program
# (also with every warning as C99) and its one shell, the install, the
# build with pkg-config and the run under ostrel run, whose output must be
# the line the section says it prints; and the program run alone, which
# answers as the section says.
set -eu
build_dir=$(realpath "$1") readme=$2
tmp=$(mktemp -d)
simd_group=
stop_service() {
  [ -z "$simd_group" ] || { kill -INT -- "-$simd_group" 2>/dev/null; wait "$simd_group" 2>/dev/null; } || true
  simd_group=
}
trap 'stop_service; rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }

# The section's lines, then its fenced blocks: block K of language L is in
# $tmp/blocks/K.L, K counting from 1 in the order of the section.
awk '/^## Using the library from your own program$/ {on = 1; next} on && /^## / {exit} on' "$readme" >"$tmp/section"
mkdir "$tmp/blocks"
awk -v dir="$tmp/blocks" '
  /^```[a-z]+$/ && !file { n++; file = dir "/" n "." substr($0, 4); next }
  /^```$/ && file { close(file); file = ""; next }
  file { print > file }' "$tmp/section"
block() { # block LANG INDEX: the INDEX-th block of language LANG
  local f
  f=$(ls "$tmp/blocks" | sort -n | grep "\.$1\$" | sed -n "$2p")
  [ -n "$f" ] || fail "the section has no block $2 of $1"
  echo "$tmp/blocks/$f"
}

export HOME="$tmp/home"
mkdir -p "$HOME/app" "$tmp/src/build"
ln -s "$build_dir" "$tmp/src/build/default"
unset LD_LIBRARY_PATH MTS_STANDIN_BUS PKG_CONFIG_PATH OSTREL_STORE
cp "$(block c 1)" "$HOME/app/app.c"
cp "$(block cmake 1)" "$HOME/app/CMakeLists.txt"

# "Your first program": verify.c where build/default is, then its shell there.
awk '/^## Your first program$/ {on = 1; next} on && /^## / {exit} on' "$readme" >"$tmp/first"
awk -v c="$tmp/src/verify.c" -v sh="$tmp/first.sh" '
  /^```c$/ && !n++ {file = c; next}
  /^```sh$/ && !m++ {file = sh; next}
  /^```$/ {file = ""; next}
  file {print > file}' "$tmp/first"
[ -s "$tmp/src/verify.c" ] && [ -s "$tmp/first.sh" ] || fail "\"Your first program\" shows no program or no shell"
(cd "$tmp/src" && bash -e "$tmp/first.sh") >"$tmp/first.out" 2>&1 || { cat "$tmp/first.out"; fail "the first program failed"; }
said=$(tr '\n' ' ' <"$tmp/first" | grep -o 'It prints `[^`]*`' | sed 's/^It prints `//; s/`$//')
[ -n "$said" ] || fail "\"Your first program\" does not say what the program prints"
[ "$(tail -n 1 "$tmp/first.out")" = "$said" ] || { cat "$tmp/first.out"; fail "the first program does not print '$said'"; }
# Run alone, it answers as the section says.
alone=$(tr '\n' ' ' <"$tmp/first" | grep -o 'answers `[^`]*`' | sed 's/^answers `//; s/`$//')
[ -n "$alone" ] || fail "\"Your first program\" does not say what the program answers alone"
out=$(cd "$tmp/src" && ./verify "$HOME/ostrel/share/ostrel/demo/certs/valid.pem") && fail "the first program alone succeeded: $out"
[ "$out" = "$alone: " ] || fail "the first program alone prints '$out', not '$alone: '"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only "$tmp/src/verify.c" \
  $(PKG_CONFIG_PATH="$HOME/ostrel/lib/pkgconfig" pkg-config --cflags ostrel ostrel-standins) ||
  fail "verify.c does not compile cleanly as C99 with every warning"

# The sh blocks, in order: install, pkg-config build, cmake build, the
# service's shell, the program's shell, the shell that changes the store.
(cd "$tmp/src" && bash -e "$(block sh 1)") >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "the install failed"; }
(cd "$HOME/app" && bash -e "$(block sh 2)") || fail "the pkg-config build failed"
(cd "$HOME/app" && bash -e "$(block sh 3)") >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "the cmake build failed"; }
[ -x "$HOME/app/app" ] && [ -x "$HOME/app/build/app" ] || fail "the builds made no ./app and build/app"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only "$HOME/app/app.c" \
  $(PKG_CONFIG_PATH="$HOME/ostrel/lib/pkgconfig" pkg-config --cflags ostrel) ||
  fail "app.c does not compile cleanly as C99 with every warning"

# run_program APP: the three shells with APP (./app or build/app).
run_program() {
  local app=$1 bus="$HOME/ostrel-run/bus" out="$tmp/app.out"
  # The first program's output goes too: the second's shell may not have
  # opened its own yet when the wait below first looks.
  rm -rf "$HOME/ostrel-store" "$HOME/ostrel-run" "$HOME/app/trace.log" "$out"
  # The service, in a process group of its own, stopped on every path.
  (cd "$HOME/app" && exec setsid bash -e "$(block sh 4)") >"$tmp/simd.log" 2>&1 &
  simd_group=$!
  for _ in $(seq 200); do [ -S "$bus" ] && break; sleep 0.05; done
  [ -S "$bus" ] || { cat "$tmp/simd.log"; fail "ostrel-simd did not start"; }
  sed "s|^\./app |$app |" "$(block sh 5)" >"$tmp/program.sh"
  grep -q "^$app " "$tmp/program.sh" || fail "the program's shell does not run ./app"
  (cd "$HOME/app" && bash -e "$tmp/program.sh") >"$out" 2>&1 &
  local program=$!
  for _ in $(seq 400); do grep -q '^registered' "$out" && break; sleep 0.05; done
  grep -q '^registered' "$out" || { cat "$out"; fail "$app did not register"; }
  (cd "$HOME/app" && bash -e "$(block sh 6)") >"$tmp/change.out" 2>&1 ||
    { cat "$tmp/change.out"; fail "the store change's shell failed"; }
  wait "$program" || { cat "$out" "$tmp/simd.log"; fail "$app failed"; }
  stop_service
  grep -q '^verify: result 0x00000000, ok; subject: CN=valid.demo.example' "$out" || { cat "$out"; fail "$app: no verification"; }
  [ "$(grep -c '^record [0-9]: CN=Ostrel Demo .* CA,O=Ostrel Demo PKI,C=DE$' "$out")" -eq 3 ] ||
    { cat "$out"; fail "$app: not the store's three records"; }
  grep -qx 'notification of type 1: 1 record(s)' "$out" || { cat "$out"; fail "$app: no notification"; }
  [ "$(wc -l <"$out")" -eq 6 ] || { cat "$out"; fail "$app: other lines than its own"; }
  grep -q '^unpack_cert_info_from_reply' "$HOME/app/trace.log" || fail "$app: no trace lines in trace.log"
  grep -q 'unknown-root-ca.pem' "$tmp/change.out" || { cat "$tmp/change.out"; fail "the tool does not list the new record"; }
}
run_program ./app
run_program build/app

# The sh blocks after those: the project's build again, and its CTest.
cp "$(block bash 1)" "$HOME/app/app-test.sh"
cat "$(block cmake 2)" >>"$HOME/app/CMakeLists.txt"
(cd "$HOME/app" && bash -e "$(block sh 7)") >"$tmp/ctest.log" 2>&1 ||
  { cat "$tmp/ctest.log"; fail "the project's test under ostrel run failed"; }
grep -q '^100% tests passed, 0 tests failed out of 1$' "$tmp/ctest.log" ||
  { cat "$tmp/ctest.log"; fail "ctest did not run the project's one test"; }
tool=$(PKG_CONFIG_PATH="$HOME/ostrel/lib/pkgconfig" pkg-config --variable=ostrel ostrel)
[ "$(realpath "$tool")" = "$(realpath "$HOME/ostrel/bin/ostrel")" ] || fail "pkg-config names the tool $tool"

# The section's man command, on the installed pages.
if [ -d "$build_dir/man" ]; then
  man_cmd=$(grep -o '`man -M [^`]*`' "$tmp/section" | tr -d '`')
  [ -n "$man_cmd" ] || fail "the section shows no man command"
  MANWIDTH=80 bash -ec "$man_cmd" >/dev/null 2>&1 || fail "$man_cmd failed"
fi
echo "the README's programs work as the README says: the first under ostrel run, the other built with pkg-config and with find_package"
