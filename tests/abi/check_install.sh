#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_install.sh BUILD_DIR SOURCE_DIR CC CXX: installs the build tree into
# a temporary prefix and uses it as a user would, with nothing patched and no
# LD_LIBRARY_PATH:
# - the C consumer built through find_package(ostrel) (CMAKE_PREFIX_PATH) and
#   through pkg-config with the README's compile line, and the C++ example
#   through pkg-config with the installed ostrel.hpp; each must start and
#   run, finding libostrel.so.1 by the application's own run path and
#   libsysmgr.so by the library's;
# - the installed ostrel, which must serve the installed demo store by
#   default and find its libraries;
# - the rest of the kit: the man pages (`man -M` finds a function's page by
#   its own name), the bash completion and the example's source;
# - two C programs built against the installed package, each a process of
#   its own with only the bus named in its environment, which verify, list
#   and receive one store change from the installed ostrel-simd.
# Then the prefix is moved elsewhere, and pkg-config, a freshly linked
# application and the tool must work from the new place.
set -eu
build_dir=$1 src_dir=$2 cc=$3 cxx=$4
tmp=$(mktemp -d)
simd_pid=
trap '[ -z "$simd_pid" ] || kill "$simd_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
cmake --install "$build_dir" --prefix "$tmp/prefix" >/dev/null

fail() { echo "$*"; exit 1; }

# await CONDITION: evaluates the shell CONDITION until it holds, for at most
# a minute; false when it never did.
await() {
  local _
  for _ in $(seq 1200); do
    eval "$1" && return 0
    sleep 0.05
  done
  return 1
}

# The C consumer and the C++ example, linked through pkg-config from the
# prefix at $1, must run.
pkg_config_apps() {
  local prefix=$1 libdir
  libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
  libdir=${libdir%/}
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  local named
  eval "named=$(pkg-config --variable=prefix ostrel)"
  [ "$(cd "$named" && pwd -P)" = "$(cd "$prefix" && pwd -P)" ] || fail "ostrel.pc names the prefix $named, not $prefix"
  # The whole link line off the platform; pkg-config quotes a space of the
  # prefix with a backslash, which the shell reads back through eval.
  local flags
  eval "flags=($(pkg-config --cflags --libs ostrel ostrel-standins))"
  "$cc" -std=c99 -rdynamic -o "$tmp/pc-consumer" "$src_dir/c_consumer.c" "${flags[@]}" -Wl,-rpath,"$libdir"
  "$tmp/pc-consumer"
  "$cxx" -std=c++20 -rdynamic -o "$tmp/cpp-consumer" "$prefix/share/doc/ostrel/examples/verify_and_list.cpp" \
    "${flags[@]}" -Wl,-rpath,"$libdir"
  "$tmp/cpp-consumer" >/dev/null
}

# The installed tool at $1 must run from its place and serve the demo store
# installed beside it: a group that only that copy of the store holds is in
# use.
installed_tool() {
  local prefix=$1
  "$prefix/bin/ostrel" verify "$prefix/share/ostrel/demo/certs/valid.pem" >/dev/null ||
    fail "the installed ostrel does not verify the demo store's valid certificate"
  "$prefix/bin/ostrel" ldap-group installed-kit-group >/dev/null ||
    fail "the installed ostrel does not serve the installed demo store"
}

cmake -S "$src_dir/installed" -B "$tmp/cmake-consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-consumer" >/dev/null
"$tmp/cmake-consumer/consumer"

pkg_config_apps "$tmp/prefix"

echo installed-kit-group >>"$tmp/prefix/share/ostrel/demo/store/ldap-groups.txt"
installed_tool "$tmp/prefix"

for f in share/bash-completion/completions/ostrel share/doc/ostrel/examples/verify_and_list.cpp \
         share/ostrel/demo/certs/unknown-ca.pem share/ostrel/wireshark/ostrel.lua; do
  [ -f "$tmp/prefix/$f" ] || fail "the install lacks $f"
done
if [ -d "$build_dir/man" ]; then
  for name in ostrel libostrel kiv_verify_cert kiv_verify_cert_remote unpack_cert_info_from_reply \
              kiv_cert_store_path_runtime kiv_cert_rcb_process_response mts mts_recv mts_options_set; do
    MANWIDTH=80 man -M "$tmp/prefix/share/man" "$name" >/dev/null 2>&1 ||
      fail "man finds no installed page for $name"
  done
fi

# Two bus clients against the installed daemon: one store change reaches both.
bus_clients() {
  local prefix=$1 libdir clients=()
  libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
  libdir=${libdir%/}
  # shellcheck disable=SC2046
  "$cc" -std=c99 -rdynamic -o "$tmp/bus-client" "$src_dir/../daemon/c_client.c" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs ostrel) -lmts -Wl,-rpath,"$libdir"
  rm -rf "$tmp/store" "$tmp/run"
  cp -r "$prefix/share/ostrel/demo/store" "$tmp/store"
  "$prefix/bin/ostrel-simd" --store "$tmp/store" --bus "$tmp/run/bus" 2>"$tmp/simd.log" &
  simd_pid=$!
  # Each wait is for what the next step needs, and ends in a failure that
  # says so: a store change before both have registered would reach only
  # one.  The bounds are generous, for a loaded machine.
  await 'grep -q "^ostrel-simd: started" "$tmp/simd.log"' || { cat "$tmp/simd.log"; fail "ostrel-simd did not start"; }
  for n in 1 2; do
    env -i MTS_STANDIN_BUS="$tmp/run/bus" \
      "$tmp/bus-client" "$prefix/share/ostrel/demo/certs/valid.pem" corp-directory >"$tmp/client$n.out" 2>&1 &
    clients+=($!)
  done
  await '[ "$(cat "$tmp"/client*.out | grep -c "^registered")" -eq 2 ]' ||
    { cat "$tmp"/client*.out "$tmp/simd.log"; fail "the bus clients did not both register"; }
  cp "$prefix/share/ostrel/demo/certs/unknown-root-ca.pem" "$tmp/new.pem" && mv "$tmp/new.pem" "$tmp/store/"
  for pid in "${clients[@]}"; do
    wait "$pid" || { cat "$tmp"/client*.out "$tmp/simd.log"; fail "a bus client failed"; }
  done
  kill -TERM "$simd_pid" && wait "$simd_pid"
  simd_pid=
}
bus_clients "$tmp/prefix"

mv "$tmp/prefix" "$tmp/moved kit"  # a path with a space, as a user's may have
pkg_config_apps "$tmp/moved kit"
installed_tool "$tmp/moved kit"
echo "installed package works with find_package and pkg-config, over the bus with ostrel-simd, and from a moved prefix"
