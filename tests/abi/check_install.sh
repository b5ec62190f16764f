#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs the C
# consumer against it twice: through find_package(ostrel) and through
# pkg-config, and the C++ example through pkg-config with the installed
# ostrel.hpp.
set -eu
build_dir=$1 src_dir=$2 cc=$3 cxx=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build_dir" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp"/prefix/lib*/ | head -n 1)

cmake -S "$src_dir/installed" -B "$tmp/cmake-consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cmake-consumer/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
sed -i "s|^prefix=.*|prefix=$tmp/prefix|" "$libdir/pkgconfig/ostrel.pc"
# libostrel.so needs libsysmgr.so, which lies in the prefix, not in a system
# directory: tell the linker where to find it.
# shellcheck disable=SC2046
"$cc" -std=c99 -rdynamic -o "$tmp/pc-consumer" "$src_dir/c_consumer.c" $(pkg-config --cflags --libs ostrel) -lmts \
  -Wl,-rpath-link,"$libdir"
LD_LIBRARY_PATH="$libdir" "$tmp/pc-consumer"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -rdynamic -o "$tmp/cpp-consumer" "$src_dir/../../examples/verify_and_list.cpp" \
  $(pkg-config --cflags --libs ostrel) -lmts -Wl,-rpath-link,"$libdir"
LD_LIBRARY_PATH="$libdir" "$tmp/cpp-consumer" >/dev/null
echo "installed package works with find_package and pkg-config"
