#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_units.sh BUILD_DIR: the systemd user units of an installed kit name
# that kit wherever it lies.  The kit is installed into a temporary prefix;
# its units must run its own ostrel-simd on its own demo store, ready by
# notification, on the socket unit's bus.  Then the kit is moved (to a path
# with a blank and a %, which a unit must escape) and its write-units run,
# and the units must name the new place; once more into a directory of
# one's own, as for ~/.config/systemd/user.  Where systemd-analyze is
# installed, each set of units must pass "systemd-analyze verify" (its man
# page look-up too, with MANPATH as ostrel-simd(8) says), and the
# service's "systemd-analyze security" exposure is printed and must be at
# most 5.0.
set -eu
build_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
fail() { echo "$*"; exit 1; }
cmake --install "$build_dir" --prefix "$tmp/prefix" >/dev/null

analyze=$(command -v systemd-analyze || true)
# systemd-analyze reads the user manager's paths from a runtime directory.
export XDG_RUNTIME_DIR=$tmp/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# The units in $1 must run the ostrel-simd of prefix $2 on its demo store.
check_units() {
  local units=$1 prefix=$2 escaped
  escaped=${prefix//%/%%}
  [ -f "$units/ostrel-simd.socket" ] || fail "$units: no ostrel-simd.socket"
  grep -qx 'ListenSequentialPacket=%t/ostrel/bus' "$units/ostrel-simd.socket" || fail "the socket unit names another bus"
  grep -qxF "ExecStart=\"$escaped/bin/ostrel-simd\" --store \${OSTREL_SIMD_STORE} \$OSTREL_SIMD_ARGS" \
    "$units/ostrel-simd.service" || fail "$units/ostrel-simd.service does not run $prefix/bin/ostrel-simd"
  grep -qxF "Environment=\"OSTREL_SIMD_STORE=$escaped/share/ostrel/demo/store\"" "$units/ostrel-simd.service" ||
    fail "$units/ostrel-simd.service does not serve the demo store of $prefix"
  grep -qx 'Type=notify' "$units/ostrel-simd.service" || fail "the service unit does not wait for readiness"
  [ -x "$prefix/bin/ostrel-simd" ] && [ -d "$prefix/share/ostrel/demo/store" ] || fail "$prefix lacks what its units name"
  [ -n "$analyze" ] || return 0
  # As ostrel-simd(8) says: the man page look-up of a private prefix needs its pages named.
  MANPATH="$prefix/share/man:" "$analyze" verify --user "$units/ostrel-simd.service" "$units/ostrel-simd.socket" ||
    fail "systemd-analyze verify fails on $units"
}

check_units "$tmp/prefix/lib/systemd/user" "$tmp/prefix"
if [ -n "$analyze" ]; then
  exposure=$("$analyze" security --offline=true --user "$tmp/prefix/lib/systemd/user/ostrel-simd.service" |
             sed -n 's/.*Overall exposure level for ostrel-simd.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: ostrel-simd.service exposure $exposure"
  [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 5.0) }' ||
    fail "ostrel-simd.service exposure ${exposure:-unknown}, above 5.0"
else
  echo "systemd-analyze is not installed: the units' verify and security checks are left out"
fi

moved="$tmp/moved kit%1"
mv "$tmp/prefix" "$moved"
"$moved/share/ostrel/systemd/write-units" >/dev/null
check_units "$moved/lib/systemd/user" "$moved"
"$moved/share/ostrel/systemd/write-units" "$tmp/config/systemd/user" >/dev/null
check_units "$tmp/config/systemd/user" "$moved"
echo "the units name the kit where it lies, also after a move and write-units"
