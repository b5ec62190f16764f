#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_cxx_standard.sh CXX INCLUDE_DIR...: ostrel.hpp compiled as C++17
# fails with exactly one error, the one that says it needs C++20; as C++20
# it compiles.
set -u
cxx=$1
shift
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
compile() { "$cxx" "-std=$1" -fsyntax-only -x c++ "${includes[@]}" - <<<'#include <ostrel.hpp>' 2>&1; }

if out=$(compile c++17); then
  echo "ostrel.hpp compiles as C++17"; exit 1
fi
errors=$(grep -c ': error:' <<<"$out")
if [ "$errors" -ne 1 ] || ! grep -q 'needs C++20' <<<"$out"; then
  printf 'ostrel.hpp as C++17 gives %s error lines, not the one that it needs C++20:\n%s\n' "$errors" "$out"
  exit 1
fi
compile c++20 || { echo "ostrel.hpp does not compile as C++20"; exit 1; }
echo "ostrel.hpp: one error below C++20, none as C++20"
