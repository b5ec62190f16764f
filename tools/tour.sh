#!/usr/bin/env bash
# The main job: builds the library, the certificate service simulator and the
# ostrel tool with the default preset, then takes a short tour of the
# library's operations against the simulator, on a copy of the demo store:
# verification (plain and remote), revocation checks, LDAP groups, the
# records, a CA name from a record and from the runtime store, the store
# paths, and a notification after a file is added to the store.  Then
# ostrel-simd serves the same store on a messaging bus: the example
# application and two `ostrel watch` processes, each a process of its own,
# reach it there, and one store change notifies all three.  Last,
# `ostrel monitor` shows the bus's messages beside a verification, and an
# application handles the timeouts of an injected fault.
#   bash tools/tour.sh                        # packages and build if needed, then the tour
#   OSTREL=build/clang/tools/ostrel bash tools/tour.sh   # a built tool, no build
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${OSTREL:-}" ]; then
  bash tools/setup.sh tour  # installs only what is missing
  cmake --preset default >/dev/null
  cmake --build --preset default
  OSTREL=build/default/tools/ostrel
fi
OSTREL=$(realpath "$OSTREL")
demo=$(realpath "${OSTREL_DEMO:-$(dirname "$OSTREL")/../demo}")

# The tour works in a scratch directory: certs/ are the demo certificates,
# store/ a copy of the demo store that the simulator serves.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$demo/store" "$work/store"
ln -s "$demo/certs" "$work/certs"
cd "$work"
export OSTREL_STORE="$work/store"

step() { printf '\n== %s\n' "$*"; }
run() {
  printf '$ ostrel %s\n' "$*"
  local rc=0
  "$OSTREL" "$@" || rc=$?
  [ "$rc" -eq 0 ] || printf '(exit %d)\n' "$rc"
}

step "Verification: OpenSSL checks each certificate against the store's CAs"
run verify certs/valid.pem
run verify certs/expired.pem
run verify certs/unknown-ca.pem
run verify certs/revoked.pem
run verify certs/revoked.pem --flags 1
run verify certs/valid.der --format DER --remote site-a site-b --remote-flags 2

step "Revocation checks against the store's CRLs"
run revocation-check certs/valid.pem
run revocation-check certs/revoked.pem
run revocation-check certs/unknown-ca.pem

step "LDAP server groups"
run ldap-group corp-directory
run ldap-group guests

step "Every record the service holds, saved as a reply payload"
run certs --save records.bin

step "CA names of record 1 (the issuing CA): position 0 from the record, 1 from the runtime store"
run ca-name records.bin 0 --record 1
run ca-name records.bin 1 --record 1

step "The store directories of this VDC"
run paths

step "The codec: the saved payload decoded to JSON and encoded again"
"$OSTREL" decode --json records.bin >records.json
run encode records.json -o again.bin
if cmp -s records.bin again.bin; then echo "again.bin is byte for byte records.bin"; else echo "again.bin differs"; exit 1; fi

step "A notification: the unknown CA added to the store while ostrel watches"
printf '$ ostrel watch --count 1 &\n$ cp certs/unknown-root-ca.pem store/\n'
exec 3< <("$OSTREL" watch --count 1 --timeout 30 2>&1)
read -r -t 30 ready <&3 || { echo "the watch did not start"; exit 1; }
echo "$ready"
cp certs/unknown-root-ca.pem store/
seen=$(cat <&3)
exec 3<&-
echo "$seen"
case $seen in *"notification 1: type 1"*) ;; *) echo "no notification came"; exit 1 ;; esac
run verify certs/unknown-ca.pem

step "ostrel-simd: one certificate service that separate processes reach through the messaging bus"
bin=$(dirname "$OSTREL")/..
simd=${OSTREL_SIMD:-$bin/sim/daemon/ostrel-simd}
app=${OSTREL_EXAMPLE:-$bin/examples/verify_and_list}
bus="$work/run/bus"
printf '$ ostrel-simd --store store --bus run/bus &\n'
"$simd" --store "$work/store" --bus "$bus" 2>"$work/simd.log" &
simd_pid=$!
trap '{ kill "$simd_pid" 2>/dev/null && wait "$simd_pid"; } || true; rm -rf "$work"' EXIT  # stopped on every path
for _ in $(seq 200); do [ -S "$bus" ] && break; sleep 0.05; done
[ -S "$bus" ] || { cat "$work/simd.log"; echo "ostrel-simd did not start"; exit 1; }
export MTS_STANDIN_BUS="$bus"
printf '$ export MTS_STANDIN_BUS=run/bus\n'
run --verbose verify certs/valid.pem

printf '$ verify_and_list certs/valid.pem PEM &     # the example application\n'
printf '$ ostrel watch --count 1 &                  # twice, two more processes\n'
exec 4< <("$app" certs/valid.pem PEM 2>&1 | grep --line-buffered -Ev '^((un)?pack_cert_info|reply_|entry_len|length sanity|no_entries)')
exec 5< <("$OSTREL" watch --count 1 --timeout 30 2>&1)
exec 6< <("$OSTREL" watch --count 1 --timeout 30 2>&1)
app_out=""
while IFS= read -r -t 30 line <&4; do
  app_out+="$line"$'\n'
  case $line in registered*) break ;; esac
done
read -r -t 30 ready5 <&5 && read -r -t 30 ready6 <&6 || { echo "the watches did not start"; exit 1; }
printf '%s' "$app_out"
printf '%s\n%s\n$ rm store/unknown-root-ca.pem\n' "$ready5" "$ready6"
rm store/unknown-root-ca.pem
app_rest=$(cat <&4); seen5=$(cat <&5); seen6=$(cat <&6)
exec 4<&- 5<&- 6<&-
printf '%s\n-- first watch:\n%s\n-- second watch:\n%s\n' "$app_rest" "$seen5" "$seen6"
for seen in "$seen5" "$seen6"; do
  case $seen in *"notification 1: type 2"*) ;; *) cat "$work/simd.log"; echo "a watch got no notification"; exit 1 ;; esac
done
case $app_rest in *"notification of type 2 dispatched: yes"*) ;; *) echo "the application got no notification"; exit 1 ;; esac
kill -TERM "$simd_pid"
wait "$simd_pid"
trap 'rm -rf "$work"' EXIT
printf -- '-- ostrel-simd (standard error):\n'
cat "$work/simd.log"
unset MTS_STANDIN_BUS

# Operating the service: ostrel monitor beside a request, and an injected
# fault that an application handles.  A block of its own, on a daemon of its
# own, stopped on every path.
operations_tour() {
  step "ostrel monitor: every message on the bus, decoded; ostrel fault: the service times out on purpose"
  local timeout_app=${OSTREL_TIMEOUT_EXAMPLE:-$bin/examples/timeout_handling}
  printf '$ ostrel-simd --store store --bus run/bus &\n'
  "$simd" --store "$work/store" --bus "$bus" 2>"$work/simd2.log" &
  simd_pid=$!
  trap '{ kill "$simd_pid" "${mon_pid:-}" 2>/dev/null; wait "$simd_pid"; } || true; rm -rf "$work"' EXIT
  for _ in $(seq 200); do [ -S "$bus" ] && break; sleep 0.05; done
  [ -S "$bus" ] || { cat "$work/simd2.log"; echo "ostrel-simd did not start"; exit 1; }
  export MTS_STANDIN_BUS="$bus"

  printf '$ ostrel monitor &\n'
  "$OSTREL" -v monitor --timeout 30 >"$work/monitor.out" 2>"$work/monitor.err" &
  mon_pid=$!
  for _ in $(seq 200); do grep -q 'monitoring the bus' "$work/monitor.err" 2>/dev/null && break; sleep 0.05; done
  run verify certs/valid.pem
  run fault add opcode=8438,type=3,action=drop
  printf '$ timeout_handling certs/valid.pem 500   # an application: each wait capped at 0.5 s\n'
  "$timeout_app" certs/valid.pem 500 | grep -Ev '^((un)?pack_cert_info|reply_|entry_len|length sanity|no_entries)' ||
    { echo "the application did not handle the timeout"; exit 1; }
  run fault list
  run fault clear
  sleep 0.2  # the last copies reach the monitor
  kill -INT "$mon_pid"
  wait "$mon_pid" || true
  mon_pid=
  printf -- '-- ostrel monitor (the verification, the dropped attempts, the records):\n'
  cut -c1-160 "$work/monitor.out" | grep -v '^  ' || true
  grep -q 'note: fault opcode=8438,type=3,action=drop' "$work/monitor.out" ||
    { echo "the monitor did not show the fault"; exit 1; }
  kill -TERM "$simd_pid"
  wait "$simd_pid"
  trap 'rm -rf "$work"' EXIT
  printf -- '-- ostrel-simd (standard error):\n'
  cat "$work/simd2.log"
  unset MTS_STANDIN_BUS
}
operations_tour

step "Tour done"
