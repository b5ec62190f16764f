#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Refreshes the ABI baselines, tests/abi/libostrel.abi from libostrel.so
# and libmts.abi and libstoremap.abi from the stand-ins, as the default
# preset (g++, RelWithDebInfo) builds them.  Run it for a
# deliberate change of the interface and commit the new baseline with that
# change; its diff shows the reviewer what changed.  CTest's abi.baseline
# compares every plain build with it.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v abidw >/dev/null || bash tools/setup.sh
cmake --preset default >/dev/null
cmake --build build/default --target ostrel mts storemap
bash tests/abi/check_abi.sh --update build/default/libostrel.so tests/abi/libostrel.abi include
bash tests/abi/check_abi.sh --update build/default/platform/libmts.so tests/abi/libmts.abi \
  platform-interface/include platform/include
bash tests/abi/check_abi.sh --update build/default/platform/libstoremap.so tests/abi/libstoremap.abi platform/include
