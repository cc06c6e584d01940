#!/usr/bin/env bash
# Runs a Windows program under wine in the tests' prefix, quietly, and passes
# on its exit status.
#   wine-run.sh PREFIX PROGRAM [ARG...]
set -uo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all
shift
exec wine "$@"
