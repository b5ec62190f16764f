#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_man_pages.sh MAN_DIR VERSION PREFIX: every page of a built man tree
# (MAN_DIR/manN/) as a reader gets it.  Fails on:
# - any line on standard error when man renders the page 80 columns wide
#   with every groff warning on (a redirect page renders its target);
# - markup that reached the reader ("/vdc__N_/", "\_", an "@PREFIX@" left
#   over), a version of ostrel other than VERSION, or a path of the kit's
#   own files (/usr/local/share/ostrel/...) under another prefix than PREFIX;
# - a section 3 page whose text names a function of its family (one that
#   begins with the page's name, as mts_standin_deliver() on
#   mts_standin(3)) that its SYNOPSIS does not declare;
# - a page whose NAME section mandb cannot index (lexgrog), so that whatis
#   and apropos would not find it;
# - a redirect (".so manN/PAGE") to a page that is not there, or to one
#   whose NAME section does not list the redirect's name.
set -u
version=$2 prefix=$3
cd "$1" || exit 1
fail=0
pages=0
for page in man[0-9]/*.[0-9]; do
  pages=$((pages + 1))
  warnings=$(MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page renders with warnings:"
    echo "$warnings"
    fail=1
  fi
  target=$(sed -n 's/^\.so //p' "$page")
  if [ -z "$target" ]; then
    text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | col -b)
    leaks=$(echo "$text" | grep -nE '__|\\_|@[A-Z]+@' || true)
    [ -z "$leaks" ] || { echo "$page shows markup to its reader:"; echo "$leaks"; fail=1; }
    others=$(echo "$text" | grep -noE 'ostrel [0-9]+\.[0-9]+\.[0-9]+' | grep -v "ostrel $version\$" || true)
    [ -z "$others" ] || { echo "$page names another version than $version:"; echo "$others"; fail=1; }
    family=$(basename "$page" | sed 's/\.[0-9]$//')
    if [ "${page%%/*}" = man3 ]; then
      synopsis=$(echo "$text" | awk '/^SYNOPSIS/ {on = 1; next} on && /^[A-Z]/ {exit} on')
      for fn in $(echo "$text" | awk '/^SYNOPSIS/ {skip = 1; next} skip && /^[A-Z]/ {skip = 0} !skip' |
                  grep -oE "\b${family}_[a-z0-9_]*\(\)" | tr -d '()' | sort -u); do
        echo "$synopsis" | grep -qw "$fn" || { echo "$page names $fn(), which its SYNOPSIS does not declare"; fail=1; }
      done
    fi
    elsewhere=$(echo "$text" | grep -oE '(/usr/local|/usr|/opt)/share/ostrel' | grep -vx "$prefix/share/ostrel" || true)
    [ -z "$elsewhere" ] || { echo "$page names $elsewhere, where the kit installs into $prefix/share/ostrel"; fail=1; }
    if ! lexgrog "$page" >/dev/null 2>&1; then
      echo "$page: no NAME section that mandb can index"
      fail=1
    fi
    continue
  fi
  name=$(basename "$page")
  name=${name%.*}
  if [ ! -f "$target" ]; then
    echo "$page sends the reader to $target, which is not there"
    fail=1
  elif ! lexgrog "$target" 2>/dev/null | grep -q "\"$name - "; then
    echo "$page sends the reader to $target, whose NAME section does not list $name"
    fail=1
  fi
done
if [ $pages -eq 0 ]; then
  echo "no pages under $1"
  fail=1
fi
[ $fail -eq 0 ] && echo "$pages pages render without warnings"
exit $fail
