#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_version.sh VERSION BUILD_DIR LIBRARY OSTREL OSTREL_SIMD SOURCE_DIR:
# the one version of CMakeLists.txt is what every part of the build says:
# the generated header, the library's file name, ostrel.pc, the CMake
# package's version file, the footer of every man page, both programs'
# --version, and the Debian packages' version (debian/changelog).
set -u
version=$1 build=$2 library=$3 ostrel=$4 simd=$5 src=$6
fail=0
bad() { echo "$*"; fail=1; }
IFS=. read -r major minor patch <<<"$version"

header=$build/include/ostrel_version.h
for line in "OSTREL_VERSION_MAJOR $major" "OSTREL_VERSION_MINOR $minor" "OSTREL_VERSION_PATCH $patch" \
            "OSTREL_VERSION_STRING \"$version\""; do
  grep -qx "#define $line" "$header" || bad "$header lacks '#define $line'"
done
real=$(readlink -f "$library")
[ "${real##*/}" = "libostrel.so.$version" ] || bad "the library is ${real##*/}, not libostrel.so.$version"
grep -qx "Version: $version" "$build/ostrel.pc" || bad "ostrel.pc: $(grep '^Version' "$build/ostrel.pc")"
grep -q "set(PACKAGE_VERSION \"$version\")" "$build/ostrelConfigVersion.cmake" ||
  bad "ostrelConfigVersion.cmake does not say $version"
if [ -d "$build/man" ]; then
  for page in "$build"/man/man[0-9]/*.[0-9]; do
    grep -q '^\.so ' "$page" && continue  # a redirect
    grep -q "^\.TH .* \"ostrel $version\" " "$page" || bad "$page: $(grep '^\.TH' "$page")"
  done
fi
[ "$("$ostrel" --version)" = "ostrel $version" ] || bad "ostrel --version: $("$ostrel" --version 2>&1)"
[ "$("$simd" --version)" = "ostrel-simd $version" ] || bad "ostrel-simd --version: $("$simd" --version 2>&1)"
debian=$(sed -n '1s/^libostrel (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$debian" = "$version" ] || bad "debian/changelog: version '$debian'"
[ "$fail" -eq 0 ] && echo "version $version everywhere"
exit "$fail"
