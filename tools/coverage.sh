#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# Builds with coverage counters, runs the whole test suite, and prints the
# line and branch coverage of src/ per file.  A report, not a gate.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh coverage
rm -rf build/coverage
# A process that a test kills while it writes its counters leaves them torn,
# and the next one to merge them says so on its standard error, which tests
# that check a program's standard error would take for the program's.  The
# C runtime's coverage code writes such messages to this file instead.
mkdir -p build
export GCOV_ERROR_FILE="$PWD/build/coverage-gcov-errors.log"
rm -f "$GCOV_ERROR_FILE"
cmake --workflow --preset coverage >build/coverage.log 2>&1 || { tail -n 50 build/coverage.log; exit 1; }
echo "== line coverage of src/"
gcovr --root . --filter 'src/' --object-directory build/coverage --exclude-unreachable-branches 2>build/coverage/gcovr.log
echo "== branch coverage of src/"
gcovr --root . --filter 'src/' --object-directory build/coverage --exclude-unreachable-branches --branches 2>>build/coverage/gcovr.log
