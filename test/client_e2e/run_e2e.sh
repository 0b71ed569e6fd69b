#!/usr/bin/env bash
# End-to-end check of the client library: a signed repository served by
# Debian's nginx on 127.0.0.1, reached through Debian's tinyproxy, read by a
# C program that knows only the library's header and libkelvo_client.so.
# Run it inside scripts/run_unit_tests (private network namespace).
#
# Usage: run_e2e.sh MAKE_E2E_REPO E2E_READER [E2E_SHARED_HANDLE [E2E_REMOUNT]]
#   The reader of the build tree, with the proxy given explicitly; then, if
#   given, the program that reads one handle of the chunked file from eight
#   threads at once, and the one that remounts from several threads while
#   others read and new revisions are served.
# Usage: run_e2e.sh --installed BUILD_DIR LIBDIR INCLUDEDIR MAKE_E2E_REPO E2E_READER_C
#   "cmake --install BUILD_DIR" into a scratch prefix (LIBDIR and INCLUDEDIR
#   relative to it), the reader compiled from E2E_READER_C by the system C
#   compiler against what was installed, and run twice with the proxy "auto",
#   which the client takes from a PAC script: once finding the library
#   through an absolute runpath, once through a relative LD_LIBRARY_PATH and
#   from another working directory. Nothing of the build tree may be used.
set -uo pipefail
installed=0
if [ "${1:-}" = --installed ]; then
  [ $# = 6 ] || { echo "run_e2e: --installed takes five arguments" >&2; exit 2; }
  installed=1
  build_dir=$2
  libdir=$3
  includedir=$4
  shift 4
fi
if [ $installed = 1 ]; then
  [ $# = 2 ] || { echo "run_e2e: two arguments expected" >&2; exit 2; }
else
  [ $# -ge 2 ] && [ $# -le 4 ] || { echo "run_e2e: two to four arguments expected" >&2; exit 2; }
fi
make_repo=$1
reader=$2
shared_handle=${3:-}
remount=${4:-}
nginx_port=${KELVO_E2E_NGINX_PORT:-48731}
proxy_port=${KELVO_E2E_PROXY_PORT:-48732}

# The reader may change its working directory: every path it gets is absolute.
work=$(mktemp -d "${KELVO_TEST_SCRATCH:-/tmp}/kelvo_e2e.XXXXXX") && work=$(cd "$work" && pwd -P) ||
  { echo "run_e2e: cannot create a scratch folder" >&2; exit 1; }
pids=()
hidden=""
cleanup() {
  [ -n "$hidden" ] && umount "$hidden" 2>/dev/null
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KELVO_E2E_KEEP:-}" ] && trap - EXIT
die() { echo "run_e2e: $*" >&2; exit 1; }

wait_port() {  # port, name of the server, its log
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$3" >&2 2>/dev/null
  die "$2 did not come up on port $1"
}

# The dynamic entry of an ELF file (NEEDED, RPATH, RUNPATH), "" if it has none.
dynamic_entry() {  # file, tag
  readelf -d "$1" | sed -n "s/.*($2) *[^[]*\[\(.*\)\]\$/\1/p" | paste -sd ' '
}

# Installs the build into $prefix and checks that the client library's set is
# there and that every part of it finds the others through its own place.
install_client() {
  case $libdir$includedir in
    /*) die "LIBDIR and INCLUDEDIR must be relative to the prefix ($libdir, $includedir)" ;;
  esac
  prefix=$work/prefix
  lib=$prefix/$libdir
  cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2; die "cmake --install failed"; }
  local f
  for f in "$lib/libkelvo_client.so" "$lib/libkelvo_util.so" "$lib/libkelvo_crypto.so" \
           "$prefix/$includedir/kelvo/libkelvo.h"; do
    [ -f "$f" ] || { cat "$work/install.log" >&2; die "not installed: $f"; }
  done
  # The client looks for the evaluator beside the object that holds its code.
  [ -f "$lib/kelvo_pac_evaluator" ] && [ -x "$lib/kelvo_pac_evaluator" ] ||
    die "kelvo_pac_evaluator is not installed beside libkelvo_client.so"
  for f in "$lib"/libkelvo_*.so "$lib/kelvo_pac_evaluator"; do
    local rpath runpath needed
    rpath=$(dynamic_entry "$f" RPATH)
    runpath=$(dynamic_entry "$f" RUNPATH)
    needed=$(dynamic_entry "$f" NEEDED | tr ' ' '\n' | grep '^libkelvo_' | paste -sd ' ')
    [ -z "$rpath" ] || die "$f has an RPATH ($rpath): RUNPATH \$ORIGIN expected"
    if [ -n "$needed" ]; then
      [ "$runpath" = '$ORIGIN' ] ||
        die "$f needs $needed, its runpath is '$runpath': \$ORIGIN expected"
    else
      [ -z "$runpath" ] || [ "$runpath" = '$ORIGIN' ] || die "$f has the runpath '$runpath'"
    fi
  done
  # Nor may the built copies name the working directory: an empty entry of
  # a runpath is read as ".".
  for f in "$build_dir"/libkelvo_*.so "$build_dir"/kelvo/libkelvo_client.so \
           "$build_dir/kelvo_pac_evaluator"; do
    runpath=$(dynamic_entry "$f" RUNPATH)
    case $runpath in
      :*|*:|*::*) die "$f has an empty runpath entry ('$runpath')" ;;
    esac
  done
  echo "run_e2e: installed into $prefix, runpaths \$ORIGIN"
}

# Compiles the reader against the installed header and library: one copy
# finds the library through an absolute runpath, the other has no runpath.
# KELVO_E2E_CFLAGS (words) are added, e.g. the sanitizers the library has.
compile_reader() {
  local source=$reader cc=${CC:-cc}
  local -a cflags
  read -ra cflags <<< "${KELVO_E2E_CFLAGS:-}"
  reader_abs=$work/bin/e2e_reader_abs
  reader_rel=$work/bin/e2e_reader_rel
  mkdir -p "$work/bin"
  "$cc" -std=c99 -Wall "${cflags[@]}" -I"$prefix/$includedir" -o "$reader_abs" "$source" \
    -L"$lib" -lkelvo_client -pthread -Wl,--enable-new-dtags -Wl,-rpath,"$lib" ||
    die "the reader does not build against the installed library"
  "$cc" -std=c99 -Wall "${cflags[@]}" -I"$prefix/$includedir" -o "$reader_rel" "$source" \
    -L"$lib" -lkelvo_client -pthread || die "the reader does not build without a runpath"
  # Without LD_LIBRARY_PATH the second copy must not find the library at all,
  # or its run would not show the relative path at work. ldd's list is read
  # whole first: ldd writes it a line at a time, and a grep -q that quits at
  # its match would end ldd by SIGPIPE, which pipefail takes for a failure.
  local deps
  deps=$(env -u LD_LIBRARY_PATH ldd "$reader_rel" 2>&1)
  grep -qF 'libkelvo_client.so => not found' <<< "$deps" || {
    printf '%s\n' "$deps" >&2
    die "the reader without runpath finds libkelvo_client.so on its own"; }
}

# The build tree is covered by an empty read-only file system for the
# installed runs, so that nothing of it can be loaded or started. Only inside
# the private mount namespace of scripts/run_unit_tests.
hide_build_tree() {
  local build f
  build=$(cd "$build_dir" && pwd -P)
  case $work/ in
    "$build"/*) echo "run_e2e: the scratch folder is inside the build tree, which stays visible" ;;
    *)
      [ -n "${KELVO_TEST_NETNS:-}" ] ||
        die "the installed check hides the build tree: run it inside scripts/run_unit_tests"
      mount -t tmpfs -o ro,size=64k kelvo-hidden "$build" || die "cannot cover $build"
      hidden=$build
      [ -z "$(ls -A "$build")" ] || die "$build is still visible"
      echo "run_e2e: $build covered" ;;
  esac
  # Every library of the set resolves inside the prefix.
  for f in "$lib"/libkelvo_*.so "$lib/kelvo_pac_evaluator"; do
    if env -u LD_LIBRARY_PATH ldd "$f" | grep 'libkelvo_' | grep -vF " => $lib/libkelvo_"; then
      die "$f does not find its libraries beside it"
    fi
  done
}

# Every object request of the last run went through the proxy.
check_proxy_log() {
  local log=$work/nginx/access.log objects direct
  objects=$(grep -c " /$repo/data/" "$log")
  direct=$(grep " /$repo/" "$log" | grep -vc 'via="[^"]*tinyproxy')
  echo "run_e2e: $objects object requests, $direct without the proxy's Via header"
  [ "$objects" -gt 0 ] || die "no object request reached nginx"
  [ "$direct" = 0 ] || { grep -v 'tinyproxy' "$log" | head >&2; die "requests bypassed the proxy"; }
}

# One installed run with the proxy "auto": the PAC script was fetched, the
# client says it took the proxy from it, and the proxy carried the requests.
run_auto() {  # name, command...
  local name=$1
  shift
  : > "$work/nginx/access.log"
  env -u http_proxy -u HTTP_PROXY -u https_proxy -u all_proxy -u no_proxy \
    KELVO_PAC_URLS="$pac_url" "$@" "http://127.0.0.1:$nginx_port/$repo" auto \
    "$work/www/$repo/testrepo.pub" "$work/cache-$name" "$repo" \
    "$work/www/sources" "$work/www/sources.txt" > "$work/reader-$name.log" 2>&1
  local status=$?
  cat "$work/reader-$name.log"
  [ $status = 0 ] || die "$name: the reader failed ($status)"
  grep -q '^GET /proxy.pac 200 ' "$work/nginx/access.log" ||
    die "$name: the PAC script was not fetched"
  grep -q "from pac file $pac_url" "$work/reader-$name.log" ||
    die "$name: the client did not take its proxy from the PAC script"
  check_proxy_log
  echo "run_e2e: $name: passed"
}

# The reader follows the second repository of the generator through its
# revisions, each served in turn (e2e_revisions.h).
run_follow() {  # reader, name
  local follow=$work/www/follow fqrn
  fqrn=$(cat "$follow/fqrn") || die "the generator wrote no followed repository"
  "$1" --follow "http://127.0.0.1:$nginx_port/$fqrn" "http://127.0.0.1:$proxy_port" \
    "$follow/$fqrn.pub" "$work/cache-follow-$2" "$fqrn" "$follow/revisions.txt" \
    "$work/www/$fqrn/.kelvopublished" || die "$2: the reader did not follow the revisions"
  echo "run_e2e: $2: followed the revisions"
}

if [ $installed = 1 ]; then
  install_client
  compile_reader
fi

# The proxy drops its rights: it must reach its own directory.
chmod 755 "$work"
mkdir -p "$work/www" "$work/nginx" "$work/proxy"
repo=$(cd "$work/www" && "$make_repo" "$work/www") || die "generator failed"
[ -n "$repo" ] || die "generator named no repository"
# Served beside the repository: it names the proxy for every URL.
pac_url=http://127.0.0.1:$nginx_port/proxy.pac
cat > "$work/www/proxy.pac" <<PAC
function FindProxyForURL(url, host) {
  return "PROXY 127.0.0.1:$proxy_port";
}
PAC

# The generator keeps its files private; nginx's workers read them as the
# user who runs the check.
cat > "$work/nginx/nginx.conf" <<CONF
user $(id -un) $(id -gn);
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  log_format via '\$request_method \$uri \$status via="\$http_via"';
  access_log $work/nginx/access.log via;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  > "$work/nginx/stdout" 2>&1 &
pids+=($!)

cat > "$work/proxy/tinyproxy.conf" <<CONF
Port $proxy_port
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 60
MaxClients 64
PidFile "$work/proxy/tinyproxy.pid"
LogFile "$work/proxy/tinyproxy.log"
LogLevel Info
ViaProxyName "tinyproxy"
CONF
[ "$(id -u)" = 0 ] && chown -R nobody "$work/proxy" && \
  printf 'User nobody\nGroup nogroup\n' >> "$work/proxy/tinyproxy.conf"
tinyproxy -d -c "$work/proxy/tinyproxy.conf" > "$work/proxy/stdout" 2>&1 &
pids+=($!)

wait_port "$nginx_port" nginx "$work/nginx/error.log"
wait_port "$proxy_port" tinyproxy "$work/proxy/tinyproxy.log"

if [ $installed = 0 ]; then
  "$reader" "http://127.0.0.1:$nginx_port/$repo" "http://127.0.0.1:$proxy_port" \
    "$work/www/$repo/testrepo.pub" "$work/cache" "$repo" \
    "$work/www/sources" "$work/www/sources.txt"
  status=$?
  [ $status = 0 ] || die "the reader failed ($status)"
  check_proxy_log
  if [ -n "$shared_handle" ]; then
    "$shared_handle" "http://127.0.0.1:$nginx_port/$repo" "http://127.0.0.1:$proxy_port" \
      "$work/www/$repo/testrepo.pub" "$work/cache-shared" "$repo" \
      "$work/www/sources/dir/chunked" /dir/chunked ||
      die "the threads reading one handle got other bytes than the file's"
  fi
  run_follow "$reader" build
  if [ -n "$remount" ]; then
    fqrn=$(cat "$work/www/remount/fqrn") || die "the generator wrote no remounted repository"
    "$remount" "http://127.0.0.1:$nginx_port/$fqrn" "http://127.0.0.1:$proxy_port" \
      "$work/www/remount/$fqrn.pub" "$work/cache-remount" "$fqrn" \
      "$work/www/remount/steps.txt" "$work/www/$fqrn/.kelvopublished" ||
      die "remounting from several threads failed"
  fi
  echo "run_e2e: passed"
  exit 0
fi

hide_build_tree
mkdir -p "$work/elsewhere"
# An absolute runpath, started from a working directory of its own.
cd "$work/elsewhere" || die "cannot change to $work/elsewhere"
run_auto absolute "$reader_abs"
# A relative library path; the reader changes its directory before it
# initialises the library.
cd "$work" || die "cannot change to $work"
run_auto relative env LD_LIBRARY_PATH="${lib#"$work"/}" "$reader_rel" -C "$work/elsewhere"
run_follow "$reader_abs" installed

# The README's example, so that it cannot go stale: its C block that starts
# with "/* kelvo_cat.c" is built against the installed library as the README
# says and prints a file of the served repository, with the proxy DIRECT.
readme=$(dirname "${BASH_SOURCE[0]}")/../../README.md
awk '/^```/ { if (inside) exit; inside = ($0 == "```c"); next }
     inside && !started && $0 !~ /^\/\* kelvo_cat\.c/ { inside = 0; next }
     inside { started = 1; print }' "$readme" > "$work/kelvo_cat.c" ||
  die "cannot read $readme"
[ -s "$work/kelvo_cat.c" ] || die "$readme has no C example starting with /* kelvo_cat.c"
read -ra example_cflags <<< "${KELVO_E2E_CFLAGS:-}"
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror "${example_cflags[@]}" -I"$prefix/$includedir" \
  -o "$work/bin/kelvo_cat" "$work/kelvo_cat.c" -L"$lib" -lkelvo_client -Wl,-rpath,"$lib" ||
  die "the README's example does not build against the installed library"
example_path=$(awk '$1 == "f" && $3 > 4096 { print $2; exit }' "$work/www/sources.txt")
[ -n "$example_path" ] || die "the repository has no file for the README's example"
"$work/bin/kelvo_cat" "http://127.0.0.1:$nginx_port/$repo" DIRECT "$work/www/$repo/testrepo.pub" \
  "$work/cache-example" "$repo" "/$example_path" > "$work/example.out" 2> "$work/example.log" || {
  cat "$work/example.log" >&2; die "the README's example failed"; }
cmp "$work/example.out" "$work/www/sources/$example_path" ||
  die "the README's example printed something else than $example_path"
echo "run_e2e: the README's example printed $example_path"
echo "run_e2e: passed"
