#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_page_examples.sh MAN_SOURCES CC SIMD DEMO_DIR LIB_DIR PLATFORM_LIB_DIR INCLUDE_DIR...:
# every program that a section 3 page shows, as a reader would copy it:
# each block of a page's EXAMPLES section, and any other block with a main,
# is a whole C99 program (a block of shell commands there is left out).  Each is built with every warning as an error
# (libstoremap first, as its page says, then libostrel, the messaging
# stand-in and libcrypto, each only if the program uses it, as Debian's gcc
# links by default: a program that uses no libostrel call defines none of
# its callbacks) and run with one argument, the demo store's valid
# certificate, against ostrel-simd on a bus of its own (MTS_STANDIN_BUS)
# with OSTREL_STORE_ROOT naming the runtime store it keeps.  It must exit 0 and
# write its own lines on standard error; standard output is the codec's.
set -u
man_dir=$1 cc=$2 simd=$3 demo=$4 lib_dir=$5 platform_lib_dir=$6
shift 6
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
tmp=$(mktemp -d)
simd_pid=
trap '[ -z "$simd_pid" ] || kill "$simd_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail=0
bad() { echo "$*"; fail=1; }

export MTS_STANDIN_BUS=$tmp/bus OSTREL_STORE_ROOT=$tmp/bus.runtime-store
unset OSTREL_STORE
cp -r "$demo/store" "$tmp/store"
"$simd" --store "$tmp/store" --workers 1 2>"$tmp/simd.log" &
simd_pid=$!
for _ in $(seq 200); do grep -q '^ostrel-simd: started' "$tmp/simd.log" && break; sleep 0.05; done
grep -q '^ostrel-simd: started' "$tmp/simd.log" || { cat "$tmp/simd.log"; echo "ostrel-simd did not start"; exit 1; }

programs=0
for page in "$man_dir"/*.3.scd; do
  name=$(basename "$page" .scd)
  # Block K of the page goes to $tmp/NAME.K.c when it is an example; scdoc's
  # \\ is one backslash.
  awk -v out="$tmp/$name" '
    /^# / && !block { examples = ($0 == "# EXAMPLES") }
    /^```/ { if (block) { close(file); if ((examples && !shell) || has_main) print file; block = 0 }
             else { block = 1; n++; file = out "." n ".c"; has_main = 0; first = 1; shell = 0; printf "" > file }
             next }
    block && first { first = 0; shell = ($0 ~ /^(cc|c\+\+|cmake|export|[A-Z_]+=[^ ]* )/) }
    block { line = $0; gsub(/\\\\/, "\\", line); print line > file; if (line ~ /(^|[ *])main\(/) has_main = 1 }
  ' "$page" >"$tmp/list"
  while read -r program; do
    programs=$((programs + 1))
    label="$name, example $(basename "$program" .c | sed 's/.*\.//')"
    if ! "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -rdynamic "${includes[@]}" -o "$program.bin" "$program" \
         -L"$platform_lib_dir" -L"$lib_dir" -Wl,--as-needed -lstoremap -lostrel -lmts -lcrypto \
         -Wl,-rpath,"$lib_dir" -Wl,-rpath,"$platform_lib_dir" >"$program.cc" 2>&1; then
      bad "$label does not build:"; sed 's/^/  /' "$program.cc"; continue
    fi
    (cd "$tmp" && timeout 30 "$program.bin" "$demo/certs/valid.pem" >"$program.out" 2>"$program.err")
    status=$?
    [ "$status" -eq 0 ] || { bad "$label exits $status:"; sed 's/^/  /' "$program.err"; continue; }
    [ -s "$program.err" ] || bad "$label writes nothing on standard error"
  done <"$tmp/list"
done
[ "$programs" -gt 0 ] || bad "no example programs found in $man_dir"
[ "$fail" -eq 0 ] && echo "$programs example programs of the section 3 pages build and run"
exit "$fail"
