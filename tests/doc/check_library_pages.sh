#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_library_pages.sh MAN_DIR LIBRARY: `man NAME` finds a page for every
# function and datum that the library exports and for the two callbacks
# that it calls, read from the built library itself.
set -u
man_dir=$1 lib=$2
names=$( (nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}'
          nm -D --undefined-only "$lib" | awk '{print $NF}' | grep '^kiv_cert_rcb_') | sed 's/@.*//' | sort -u)
fail=0
for name in $names; do
  if [ ! -f "$man_dir/man3/$name.3" ]; then
    echo "no man page for $name (man3/$name.3)"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "every name has a page:" $names
exit $fail
