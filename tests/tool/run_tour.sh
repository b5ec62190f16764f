#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# run_tour.sh SOURCE_DIR: runs the tour (tools/tour.sh, with the tool that
# OSTREL names) in a temporary directory of its own, removed afterwards.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
OSTREL_TOUR_DIR="$tmp/tour" bash "$1/tools/tour.sh"
