#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs the C
# consumer against it twice: through find_package(ostrel) and through
# pkg-config, and the C++ example through pkg-config with the installed
# ostrel.hpp; then two C programs built against the installed package, each
# a process of its own with only the bus named in its environment, verify,
# list and receive one store change from the installed ostrel-simd.
set -eu
build_dir=$1 src_dir=$2 cc=$3 cxx=$4
tmp=$(mktemp -d)
simd_pid=
trap '[ -z "$simd_pid" ] || kill "$simd_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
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
# shellcheck disable=SC2046
"$cc" -std=c99 -rdynamic -o "$tmp/bus-client" "$src_dir/../bus/c_client.c" $(pkg-config --cflags --libs ostrel) -lmts \
  -Wl,-rpath-link,"$libdir"
cp -r "$build_dir/demo/store" "$tmp/store"
LD_LIBRARY_PATH="$libdir" "$tmp/prefix/bin/ostrel-simd" --store "$tmp/store" --bus "$tmp/run/bus" 2>"$tmp/simd.log" &
simd_pid=$!
for _ in $(seq 200); do [ -S "$tmp/run/bus" ] && break; sleep 0.05; done
clients=()
for n in 1 2; do
  env -i MTS_STANDIN_BUS="$tmp/run/bus" LD_LIBRARY_PATH="$libdir" \
    "$tmp/bus-client" "$build_dir/demo/certs/valid.pem" corp-directory >"$tmp/client$n.out" 2>&1 &
  clients+=($!)
done
for _ in $(seq 200); do
  [ "$(cat "$tmp"/client*.out | grep -c '^registered')" -eq 2 ] && break
  sleep 0.05
done
cp "$build_dir/demo/certs/unknown-root-ca.pem" "$tmp/new.pem" && mv "$tmp/new.pem" "$tmp/store/"
for pid in "${clients[@]}"; do
  wait "$pid" || { cat "$tmp"/client*.out "$tmp/simd.log"; echo "a bus client failed"; exit 1; }
done
kill -TERM "$simd_pid" && wait "$simd_pid"
simd_pid=
echo "installed package works with find_package and pkg-config, and over the bus with ostrel-simd"
