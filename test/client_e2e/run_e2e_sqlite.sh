#!/usr/bin/env bash
# The client library beside a program's own SQLite databases: a repository of
# the end-to-end generator, read over file:// by e2e_sqlite in each of its
# modes (see there). Run it inside scripts/run_unit_tests (private /tmp).
#
# Usage: run_e2e_sqlite.sh MAKE_E2E_REPO E2E_SQLITE
set -uo pipefail
[ $# = 2 ] || { echo "run_e2e_sqlite: two arguments expected" >&2; exit 2; }
make_repo=$1
program=$2

work=$(mktemp -d "${KELVO_TEST_SCRATCH:-/tmp}/kelvo_e2e_sqlite.XXXXXX") &&
  work=$(cd "$work" && pwd -P) ||
  { echo "run_e2e_sqlite: cannot create a scratch folder" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT
die() { echo "run_e2e_sqlite: $*" >&2; exit 1; }

mkdir -p "$work/www"
repo=$(cd "$work/www" && "$make_repo" "$work/www") || die "generator failed"
[ -n "$repo" ] || die "generator named no repository"
for mode in early late single single-unused layer limits uncounted log temp; do
  mkdir -p "$work/db-$mode"
  "$program" "$mode" "file://$work/www/$repo" "$work/www/$repo/testrepo.pub" \
    "$work/cache-$mode" "$repo" "$work/www/sources" "$work/www/sources.txt" \
    "$work/db-$mode"
  status=$?
  [ $status = 0 ] || die "$mode: the program failed ($status)"
done
echo "run_e2e_sqlite: passed"
