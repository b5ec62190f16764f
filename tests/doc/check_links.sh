#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# check_links.sh SOURCE_DIR: the links of README.md and of the guides in
# doc/ lead somewhere.  Fails when a relative link (or image) names a file
# that does not exist, when its #anchor is no heading of the page it names
# (anchors as the Markdown renderer makes them: lower case, punctuation
# dropped, spaces as hyphens, "-1", "-2" for a heading seen before), or
# when README.md does not link to a guide.  Links inside code are not
# links; links with a scheme (https:, mailto:) are left alone.
set -u
src=$1
fail=0

# anchors FILE: the anchor of each heading of FILE, one a line.
anchors() {
  awk '
    /^```/ {code = !code; next}
    code || !/^#+ / {next}
    {
      text = $0; sub(/^#+ +/, "", text); sub(/ +#*$/, "", text)
      slug = tolower(text)
      gsub(/[^a-z0-9 _-]/, "", slug)
      gsub(/ /, "-", slug)
      if (slug in seen) { seen[slug]++; slug = slug "-" seen[slug] } else seen[slug] = 0
      print slug
    }' "$1"
}

# links FILE: "LINE<TAB>TARGET" for each link of FILE outside code.
links() {
  awk '
    /^```/ {code = !code; next}
    code {next}
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^) ]+\)/)) {
        print FNR "\t" substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

files=("$src/README.md" "$src"/doc/*.md)
for file in "${files[@]}"; do
  name=${file#"$src"/}
  dir=$(dirname "$file")
  while IFS=$'\t' read -r line target; do
    [ -n "$target" ] || continue
    case $target in [a-z]*:*) continue ;; esac
    path=${target%%#*} anchor=
    [ "$path" = "$target" ] || anchor=${target#*#}
    if [ -z "$path" ]; then
      to=$file
    else
      to=$dir/$path
    fi
    if [ ! -e "$to" ]; then
      echo "$name:$line: links to $path, which does not exist"; fail=1; continue
    fi
    [ -n "$anchor" ] || continue
    case $to in
      *.md) anchors "$to" | grep -qxF -- "$anchor" ||
              { echo "$name:$line: links to #$anchor, which is no heading of ${to#"$src"/}"; fail=1; } ;;
      *) echo "$name:$line: links to #$anchor in ${to#"$src"/}, which has no headings"; fail=1 ;;
    esac
  done < <(links "$file")
done

# Every guide is reached from the README.
for guide in "$src"/doc/*.md; do
  links "$src/README.md" | cut -f2 | sed 's/#.*//' | grep -qxF "doc/${guide##*/}" ||
    { echo "README.md: does not link to doc/${guide##*/}"; fail=1; }
done

[ "$fail" -eq 0 ] && echo "README.md and doc/*.md: every link leads to its file and section"
exit "$fail"
