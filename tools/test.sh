#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# The test command: installs any missing package (tools/setup.sh), then
# configures, builds and runs every test with the given workflow preset
# (default: g++, warnings fatal).  It ends with ctest's summary line.
#   bash tools/test.sh          # the default workflow
#   bash tools/test.sh clang    # or clang, asan, valgrind, coverage
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh "${1:-default}"
cmake --workflow --preset "${1:-default}"
