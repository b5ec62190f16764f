#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# The Debian packages, built and tried as a user of them would:
#   bash tools/debian.sh [OUT_DIR]
# copies the tracked tree into a scratch directory, builds libostrel1,
# libostrel-dev, libostrel-standins1, libostrel-standins-dev and
# ostrel-tools there with dpkg-buildpackage -us -uc -b
# (a build of its own, tests off: the workflows run them), reviews them with
# lintian (no error may remain), unpacks them with dpkg -x into a scratch
# root, and builds and runs README's program against that root: the
# pkg-config build, against the root's ostrel-simd.  The .deb files are left
# in OUT_DIR (default: build/debian).  It prints one line per step and how
# long the whole took.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/debian}")
start=$SECONDS
scratch=$(mktemp -d)
simd_pid=
trap '[ -z "$simd_pid" ] || kill "$simd_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
step() { echo "debian: $*"; }
log=$scratch/build.log

step "building the packages in $scratch"
mkdir "$scratch/src"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$scratch/src"
if ! (cd "$scratch/src" && dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "debian: dpkg-buildpackage failed" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out"/*.deb
cp "$scratch"/*.deb "$out/"
for p in libostrel1 libostrel-dev libostrel-standins1 libostrel-standins-dev ostrel-tools; do
  ls "$out/${p}_"*.deb >/dev/null || { echo "debian: no $p package" >&2; exit 1; }
done

# libostrel1 holds the library and nothing else.
libostrel1_files=$(dpkg-deb -c "$out"/libostrel1_*.deb | awk '$1 !~ /^d/ {print $NF}' | grep -v '^\./usr/share/doc/' || true)
if echo "$libostrel1_files" | grep -qv 'libostrel\.so\.1'; then
  echo "$libostrel1_files"; echo "debian: libostrel1 holds more than libostrel.so.1" >&2; exit 1
fi

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$scratch"/*.changes | tee "$scratch/lintian.txt"

step "unpacking into a scratch root"
root=$scratch/root
for deb in "$out"/*.deb; do dpkg -x "$deb" "$root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch

step "building README's program against the packages"
readme_block() { # readme_block LANG INDEX: that fenced block of "Using the library from your own program"
  awk -v lang="$1" -v want="$2" '
    /^## Using the library from your own program$/ {on = 1; next}
    on && /^## / {exit}
    on && $0 == "```" lang {n++; if (n == want) {copy = 1; next}}
    copy && /^```$/ {exit}
    copy' README.md
}
mkdir "$scratch/app"
readme_block c 1 >"$scratch/app/app.c"
[ -s "$scratch/app/app.c" ] || { echo "debian: README shows no program" >&2; exit 1; }
# shellcheck disable=SC2046
cc -rdynamic -o "$scratch/app/app" "$scratch/app/app.c" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs ostrel ostrel-standins) -Wl,-rpath-link,"$libdir"
# The packages' libraries carry no run path: installed, they lie where the
# loader looks; in the scratch root it is told.
export LD_LIBRARY_PATH=$libdir

step "running it against the packages' ostrel-simd"
export XDG_RUNTIME_DIR=$scratch/run MTS_STANDIN_BUS=$scratch/run/bus
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset OSTREL_STORE
cp -r "$root/usr/share/ostrel/demo/store" "$scratch/store"
"$root/usr/bin/ostrel-simd" --store "$scratch/store" --workers 1 2>"$scratch/simd.log" &
simd_pid=$!
for _ in $(seq 200); do [ -S "$MTS_STANDIN_BUS" ] && break; sleep 0.05; done
[ -S "$MTS_STANDIN_BUS" ] || { cat "$scratch/simd.log"; echo "debian: the packages' ostrel-simd did not start" >&2; exit 1; }
(cd "$scratch/app" && exec timeout 60 ./app "$root/usr/share/ostrel/demo/certs/valid.pem") >"$scratch/app.out" 2>&1 &
app_pid=$!
for _ in $(seq 400); do grep -q '^registered' "$scratch/app.out" && break; sleep 0.05; done
cp "$root/usr/share/ostrel/demo/certs/unknown-root-ca.pem" "$scratch/new.pem"
mv "$scratch/new.pem" "$scratch/store/"
wait "$app_pid" && grep -q '^verify: result 0x00000000' "$scratch/app.out" && grep -q '^notification of type 1' "$scratch/app.out" ||
  { cat "$scratch/app.out" "$scratch/simd.log"; echo "debian: README's program failed against the packages" >&2; exit 1; }
kill -TERM "$simd_pid" && wait "$simd_pid" || true
simd_pid=
cat "$scratch/app.out"
step "done in $((SECONDS - start)) s; the packages are in $out"
