#!/bin/sh
# The client library exports exactly the functions of its interface.
# Usage: check_symbols.sh LIBRARY EXPECTED_LIST
set -eu
lib=$1
expected=$2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
  echo "check_symbols: the exported symbols of $lib differ from $expected" >&2
  exit 1
fi
echo "check_symbols: $(wc -l < "$actual") symbols as expected"
