#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# The main job: builds the library, the certificate service simulator and the
# ostrel tool with the default preset, then takes a short tour of the
# library's operations against the simulator, on a copy of the demo store:
# verification (plain and remote), revocation checks, LDAP groups, the
# records, a CA name from a record and from the runtime store, the store
# paths, the codec, and a notification after a file is added to the store.
# Then ostrel-simd serves the same store on a messaging bus: the example
# application and two `ostrel watch` processes, each a process of its own,
# reach it there, and one store change notifies all three.  Last,
# `ostrel monitor` shows the bus's messages beside a verification, and an
# application handles the timeouts of an injected fault.
#
# Each step prints a title, one sentence on what it shows and why the answer
# is what it is, and its commands as they can be pasted: the tour first
# prints the `cd` to its directory and the PATH that names the built
# programs, and the directory stays afterwards.
#   bash tools/tour.sh                        # packages and build if needed, then the tour
#   OSTREL=build/clang/tools/ostrel bash tools/tour.sh   # a built tool, no build
# OSTREL_TOUR_DIR names the directory to work in (default: tour/ beside the
# build's tools/); the tour empties it first, if the tour made it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${OSTREL:-}" ]; then
  bash tools/setup.sh tour  # installs only what is missing
  cmake --preset default >/dev/null
  cmake --build --preset default
  OSTREL=build/default/tools/ostrel
fi
OSTREL=$(realpath "$OSTREL")
src=$(pwd)
build=$(realpath "$(dirname "$OSTREL")/..")
demo=$(realpath "${OSTREL_DEMO:-$build/demo}")
simd=$(realpath "${OSTREL_SIMD:-$build/sim/daemon/ostrel-simd}")
app=$(realpath "${OSTREL_EXAMPLE:-$build/examples/verify_and_list}")
work=${OSTREL_TOUR_DIR:-$build/tour}

# The tour's directory: certs/ are the demo certificates, store/ a copy of
# the demo store that the simulator serves.  Only a directory the tour made
# (it holds .ostrel-tour) is emptied.
if [ -e "$work" ] && [ ! -e "$work/.ostrel-tour" ] && [ -n "$(ls -A "$work")" ]; then
  echo "tour.sh: $work is not empty and not the tour's; name another with OSTREL_TOUR_DIR" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
touch "$work/.ostrel-tour"
cp -r "$demo/store" "$work/store"
ln -s "$demo/certs" "$work/certs"
cd "$work"

simd_pid=
stop_simd() { [ -z "$simd_pid" ] || { kill "$simd_pid" 2>/dev/null && wait "$simd_pid"; } || true; }
trap stop_simd EXIT  # on every path

# step TITLE SENTENCE: the step's title and the sentence that says what it
# shows and why.
step() {
  printf '\n== %s\n' "$1"
  printf '%s\n' "$2" | fold -s -w 78 | sed 's/ *$//'
}
# show COMMAND: prints a command as it is pasted.
show() { printf '$ %s\n' "$*"; }
# run ARGS...: prints and runs `ostrel ARGS...`, then its exit code unless 0.
run() {
  show ostrel "$*"
  local rc=0
  ostrel "$@" || rc=$?
  [ "$rc" -eq 0 ] || printf '(exit %d)\n' "$rc"
}
fail() { echo "tour.sh: $*" >&2; exit 1; }

start() {
  step "Where the tour works" \
    "The tour works in a directory of its own, build/default/tour/ unless OSTREL_TOUR_DIR names another, on certs/ (the demo certificates) and store/ (a copy of the demo store, the CAs and CRLs that the certificate service trusts), and names the built programs on PATH; OSTREL_STORE makes ostrel start the simulator of the service on store/ inside its own process."
  show cd "$work"
  local bins
  bins="$(dirname "$OSTREL"):$(dirname "$simd"):$(dirname "$app")"
  show "export PATH=$bins:\$PATH"
  show 'export OSTREL_STORE=$PWD/store'
  export PATH="$bins:$PATH"
  export OSTREL_STORE="$work/store"
}

verification() {
  step "Verification" \
    "The service verifies each certificate with OpenSSL against the CAs of its store: valid.pem chains to the store's root, expired.pem is past its end of validity (status 10), the issuer of unknown-ca.pem is not in the store (20), and revoked.pem passes until flag 1 has the issuer's CRL checked too, which lists it (23); the remote variant carries two site names under its own opcode."
  run verify certs/valid.pem
  run verify certs/expired.pem
  run verify certs/unknown-ca.pem
  run verify certs/revoked.pem
  run verify certs/revoked.pem --flags 1
  run verify certs/valid.der --format DER --remote site-a site-b --remote-flags 2
}

revocation() {
  step "Revocation checks" \
    "A revocation check looks for the certificate in the CRL of its issuer in the store: valid.pem is not listed (good), revoked.pem is, and no CRL of the store covers unknown-ca.pem, whose issuer the store does not hold (unknown, exit 3)."
  run revocation-check certs/valid.pem
  run revocation-check certs/revoked.pem
  run revocation-check certs/unknown-ca.pem
}

ldap_groups() {
  step "LDAP server groups" \
    "The service answers whether a group name is in use by looking it up in store/ldap-groups.txt, which lists corp-directory but not guests."
  run ldap-group corp-directory
  run ldap-group guests
}

records() {
  step "The records" \
    "The service describes each certificate of its store in one record, saved here as the reply payload it came in; the columns are the record's position, its store file, subject, issuer, serial, end of validity, number of CA positions (its issuer and the CAs above it) and its own verification status (0: valid)."
  run certs --save records.bin
}

ca_names() {
  step "CA names" \
    "Position 0 of a record's CA list is the issuer's name, carried in the record itself; positions 1 and up name CA files that the library reads from the runtime store, /kesp/etc/certstore/, which the store stand-in maps onto store/ off the platform: record 1 is the issuing CA, whose issuer is the intermediate and whose root is in root-ca.pem."
  run ca-name records.bin 0 --record 1
  run ca-name records.bin 1 --record 1
}

paths() {
  step "The store directories" \
    "The store directories depend on the VDC, the numbered context in which the process runs as the system manager reports it (the stand-in's is 1, or SYSMGR_VDC): VDC 1 has the runtime store /kesp/etc/certstore/ and VDC N /vdc_N/kesp/etc/certstore/, each with remote/ for remote lookups."
  run paths
  run --vdc 3 paths --remote
}

codec() {
  step "The codec" \
    "The saved payload decodes into the records, here as JSON, and encoding that JSON gives the same bytes back."
  show 'ostrel decode --json records.bin >records.json'
  ostrel decode --json records.bin >records.json
  run encode records.json -o again.bin
  show cmp records.bin again.bin
  cmp records.bin again.bin || fail "again.bin differs from records.bin"
}

notification() {
  step "A notification" \
    "ostrel watch registers for the service's notifications; when the unknown CA's certificate is copied into the store the service announces it (type 1, certificates added, with its record), and from then on unknown-ca.pem verifies."
  show 'ostrel watch --count 1 --timeout 30 &'
  show cp certs/unknown-root-ca.pem store/
  local ready seen
  exec 3< <(ostrel watch --count 1 --timeout 30 2>&1)
  read -r -t 30 ready <&3 || fail "the watch did not start"
  echo "$ready"
  cp certs/unknown-root-ca.pem store/
  seen=$(cat <&3)
  exec 3<&-
  echo "$seen"
  case $seen in *"notification 1: type 1"*) ;; *) fail "no notification came" ;; esac
  run verify certs/unknown-ca.pem
}

bus_start() {
  step "ostrel-simd" \
    "ostrel-simd is the same certificate service as a program of its own: it serves the store on a bus socket, and every process whose MTS_STANDIN_BUS names that socket reaches it there, as applications on the platform reach the one service through its messaging layer; ostrel --verbose says which service it uses."
  show 'export MTS_STANDIN_BUS=$PWD/run/bus'
  show 'ostrel-simd --store store 2>simd.log &'
  export MTS_STANDIN_BUS="$work/run/bus"
  ostrel-simd --store store 2>simd.log &
  simd_pid=$!
  for _ in $(seq 200); do [ -S "$MTS_STANDIN_BUS" ] && break; sleep 0.05; done
  [ -S "$MTS_STANDIN_BUS" ] || { cat simd.log; fail "ostrel-simd did not start"; }
  run --verbose verify certs/valid.pem
}

bus_clients() {
  step "Three processes, one store change" \
    "The example application (over the C++ layer) and two ostrel watch processes register on the bus; removing the CA from the store makes the service send one notification (type 2, certificates removed, with the record as it was) to each of them."
  show 'verify_and_list certs/valid.pem PEM &     # the example; its codec trace lines are left out below'
  show 'ostrel watch --count 1 --timeout 30 &     # twice: two more processes'
  local line app_out="" ready5 ready6 app_rest seen5 seen6 seen
  exec 4< <(verify_and_list certs/valid.pem PEM 2>&1 |
            grep --line-buffered -Ev '^((un)?pack_cert_info|reply_|entry_len|length sanity|no_entries)')
  exec 5< <(ostrel watch --count 1 --timeout 30 2>&1)
  exec 6< <(ostrel watch --count 1 --timeout 30 2>&1)
  while IFS= read -r -t 30 line <&4; do
    app_out+="$line"$'\n'
    case $line in registered*) break ;; esac
  done
  read -r -t 30 ready5 <&5 && read -r -t 30 ready6 <&6 || fail "the watches did not start"
  printf '%s' "$app_out"
  printf '%s\n%s\n' "$ready5" "$ready6"
  show rm store/unknown-root-ca.pem
  rm store/unknown-root-ca.pem
  app_rest=$(cat <&4); seen5=$(cat <&5); seen6=$(cat <&6)
  exec 4<&- 5<&- 6<&-
  printf '%s\n-- first watch:\n%s\n-- second watch:\n%s\n' "$app_rest" "$seen5" "$seen6"
  for seen in "$seen5" "$seen6"; do
    case $seen in *"notification 1: type 2"*) ;; *) cat simd.log; fail "a watch got no notification" ;; esac
  done
  case $app_rest in *"notification of type 2 dispatched: yes"*) ;; *) fail "the application got no notification" ;; esac
  # The example's refused format is a misuse on purpose, and says so.
  case $app_out in *'verify with format "Der", a misuse on purpose'*) ;; *) fail "the example's misuse does not say it is one" ;; esac
}

monitor() {
  step "ostrel monitor" \
    "ostrel monitor is a copy of every message that crosses the bus, decoded with the library's own readers: beside one verification it shows the request (its format and subject) going from ostrel to the service and the reply (status and detail) coming back, each with its sender's pid and command name. The question each run of ostrel asks first (who serves the bus) is the tool's own control traffic, left out unless --all."
  show 'ostrel monitor --count 2 --timeout 30 &'
  local mon_pid request reply
  ostrel monitor --count 2 --timeout 30 >monitor.out 2>monitor.err &
  mon_pid=$!
  for _ in $(seq 200); do grep -q 'monitoring the bus' monitor.err 2>/dev/null && break; sleep 0.05; done
  cat monitor.err
  run verify certs/valid.pem
  wait "$mon_pid" || fail "the monitor saw no request and reply"
  cat monitor.out
  # The two lines are the verification's, as the sentence above says.
  { read -r request; read -r reply; } <monitor.out
  case $request in
    *" ostrel["*"] -> ostrel-simd["*"] CERT_OPC_APP_REQ request token "*": verify "*"format=PEM subject=CN=valid.demo.example,"*) ;;
    *) fail "the monitor's first line is not the verify request: $request" ;;
  esac
  case $reply in
    *" ostrel-simd["*"] -> ostrel["*"] CERT_OPC_APP_REQ response token "*": verify detail=ok"*" status=0 verdict=valid") ;;
    *) fail "the monitor's second line is not the verify reply: $reply" ;;
  esac
}

faults() {
  step "An injected fault" \
    "ostrel fault makes the service misbehave on purpose so that an application can test its error paths: with verify requests dropped, the example timeout_handling (each wait capped at 0.5 s) sees the library's timeout, CERT_ERR_ERRNO(ETIMEDOUT), retries, and goes on without the answer; ostrel fault clear ends it."
  run fault add opcode=8438,type=3,action=drop
  show 'timeout_handling certs/valid.pem 500   # its codec trace lines are left out below'
  timeout_handling certs/valid.pem 500 |
    grep -Ev '^((un)?pack_cert_info|reply_|entry_len|length sanity|no_entries)' ||
    fail "the application did not handle the timeout"
  run fault list
  run fault clear
}

fault_chart() {
  step "A capture and its chart" \
    "ostrel capture writes every message of the bus into a pcapng file that Wireshark opens with the dissector dist/wireshark/ostrel.lua; captured while the fault step runs again, ostrel chart draws it: each dropped verify request of timeout_handling with its fault and no answer, then the records' request answered within milliseconds."
  show 'ostrel capture fault.pcapng &'
  local cap_pid
  ostrel -v capture fault.pcapng 2>capture.err &
  cap_pid=$!
  for _ in $(seq 200); do grep -q 'capturing the bus' capture.err 2>/dev/null && break; sleep 0.05; done
  run fault add opcode=8438,type=3,action=drop
  show 'timeout_handling certs/valid.pem 500 >/dev/null'
  timeout_handling certs/valid.pem 500 >/dev/null || fail "the application did not handle the timeout"
  run fault clear
  show 'kill -INT %ostrel'
  kill -INT "$cap_pid"
  wait "$cap_pid" || fail "the capture did not end cleanly"
  show 'ostrel chart fault.pcapng >fault.svg'
  ostrel chart fault.pcapng >fault.svg
  grep -o '<text[^>]*>[^<]*</text>' fault.svg | sed 's/<[^>]*>//g; s/&quot;/"/g; s/&amp;/\&/g' |
    grep -E '^(ostrel chart|CERT_OPC|fault |ostrel fault)' | sed 's/^/  /'
  if command -v tshark >/dev/null; then
    show "tshark -X lua_script:$src/dist/wireshark/ostrel.lua -r fault.pcapng -Y 'ostrel.opcode == 8438'"
    tshark -X lua_script:"$src/dist/wireshark/ostrel.lua" -r fault.pcapng -Y 'ostrel.opcode == 8438' 2>/dev/null |
      cut -c1-150
  fi
}

expiry() {
  step "A certificate expires during the run" \
    "ostrel clock moves the service's clock, and nothing else's: with valid.pem in the store, setting the clock past its end makes the service announce the record whose status changed (type 3, certificates changed, status 10) and verify it as expired, as openssl verify -attime does; ostrel calls shows the calls the service answered, --expect checks them as a test would, and ostrel clock real puts the clock back."
  local ready seen
  # watch_for TYPE COMMAND...: runs COMMAND while one ostrel watch waits for
  # the notification it makes, of TYPE.
  watch_for() {
    local type=$1
    shift
    show 'ostrel watch --count 1 --timeout 30 &'
    exec 3< <(ostrel watch --count 1 --timeout 30 2>&1)
    read -r -t 30 ready <&3 || fail "the watch did not start"
    echo "$ready"
    "$@"
    seen=$(cat <&3)
    exec 3<&-
    echo "$seen"
    case $seen in *"notification 1: type $type"*) ;; *) cat simd.log; fail "no notification of type $type came" ;; esac
  }
  copy_valid() { show cp certs/valid.pem store/; cp certs/valid.pem store/; }
  watch_for 1 copy_valid
  run calls --reset
  run certs
  watch_for 3 run clock set 2033-01-01T00:00:00Z
  run verify certs/valid.pem
  run calls
  run calls --expect 'get-all=1 verify:10=1 order=get-all,verify'
  run clock real
  show rm store/valid.pem
  rm store/valid.pem
}

bus_stop() {
  step "ostrel-simd stops" \
    "SIGTERM (or Ctrl-C in its terminal) stops the daemon cleanly and removes its socket; its standard error has had one line for its start, each store change and its stop."
  show 'kill %ostrel-simd'
  kill -TERM "$simd_pid"
  wait "$simd_pid"
  simd_pid=
  show cat simd.log
  cat simd.log
  unset MTS_STANDIN_BUS
}

owned_service() {
  step "A test that owns its service" \
    "ostrel run starts a private ostrel-simd of its own (a 0700 directory, its own bus and runtime store, a fresh copy of the demo store), runs one command once the daemon says it is ready, then stops it, removes the directory and exits with the command's status; the command changes the store that OSTREL_RUN_STORE names, and ostrel sync returns once the service has read the change and every subscriber has its notification, so a test waits on that instead of a sleep."
  local cmd
  show 'unset OSTREL_STORE   # the store of the steps above; ostrel run names its own'
  unset OSTREL_STORE
  cmd='ostrel run -- sh -c '"'"'cp certs/unknown-root-ca.pem "$OSTREL_RUN_STORE"/ && ostrel sync && ostrel verify certs/unknown-ca.pem'"'"''
  show "$cmd"
  eval "$cmd" || fail "the command under ostrel run failed"
  cmd='ostrel run -- ostrel verify certs/expired.pem'
  show "$cmd"
  local rc=0
  eval "$cmd" 2>&1 | sed -E 's|/ostrel-run-[A-Za-z0-9]{6}/|/ostrel-run-XXXXXX/|g' || rc=${PIPESTATUS[0]}
  [ "$rc" -eq 1 ] || fail "ostrel run did not exit with the command's status 1 (it exited $rc)"
  printf '(exit %d)\n' "$rc"
}

next() {
  step "What to try next" \
    "The directory stays, so each command above can be pasted again after the cd and the PATH line, and the commands it lists go further."
  cat <<EOF
  ostrel --help, ostrel verify --help       every subcommand and option
  ostrel verify certs/expired.pem --flags 4 flag 4 ignores validity periods
  ostrel certs --json                       the records with every field
  echo guests >>store/ldap-groups.txt       while ostrel watch runs: the group list changed (type 4);
                                            then ostrel ldap-group guests says in use
  man -M $build/man libostrel    the library's conventions, and a page per function family
  README.md, "Your first program": a C program of one's own, built and run in four commands
  doc/*.md                                  the guides: the tool, the simulator, the bus, operating, capture
EOF
}

# The steps, in order.  A step is a function above; a new one goes into
# this list where it belongs (one that needs ostrel-simd running goes after
# bus_clients and before bus_stop).
steps=(start verification revocation ldap_groups records ca_names paths codec notification
       bus_start bus_clients monitor faults fault_chart expiry bus_stop owned_service next)
for s in "${steps[@]}"; do "$s"; done
