#!/bin/sh
# make demo: makes a post office in a fresh temporary folder and runs
# examples/demo.tcl against it with the package from the build folder.
set -eu
build=${1:-build}
here=$(pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/postrix-demo.XXXXXX")
trap 'rm -rf "$dir"' EXIT
TCLLIBPATH="$here/$build" POSTRIX_PO="$here/$build/postrix-po" \
  tclsh "$here/examples/demo.tcl" "$dir/po"
