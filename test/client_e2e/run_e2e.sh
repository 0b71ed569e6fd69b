#!/usr/bin/env bash
# End-to-end check of the client library: a signed repository served by
# Debian's nginx on 127.0.0.1, reached through Debian's tinyproxy, read by a
# C program that knows only the library's header and libkelvo_client.so.
# Run it inside scripts/run_unit_tests (private network namespace).
# Usage: run_e2e.sh MAKE_E2E_REPO E2E_READER
set -uo pipefail
make_repo=$1
reader=$2
nginx_port=${KELVO_E2E_NGINX_PORT:-48731}
proxy_port=${KELVO_E2E_PROXY_PORT:-48732}

work=$(mktemp -d "${KELVO_TEST_SCRATCH:-/tmp}/kelvo_e2e.XXXXXX")
pids=()
cleanup() {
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

# The proxy drops its rights: it must reach its own directory.
chmod 755 "$work"
mkdir -p "$work/www" "$work/nginx" "$work/proxy"
repo=$(cd "$work/www" && "$make_repo" "$work/www") || die "generator failed"
[ -n "$repo" ] || die "generator named no repository"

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

"$reader" "http://127.0.0.1:$nginx_port/$repo" "http://127.0.0.1:$proxy_port" \
  "$work/www/$repo/testrepo.pub" "$work/cache" "$repo" \
  "$work/www/sources" "$work/www/sources.txt"
status=$?
[ $status = 0 ] || die "the reader failed ($status)"

# Every object request went through the proxy.
log=$work/nginx/access.log
objects=$(grep -c " /$repo/data/" "$log")
direct=$(grep " /$repo/" "$log" | grep -vc 'via="[^"]*tinyproxy')
echo "run_e2e: $objects object requests, $direct without the proxy's Via header"
[ "$objects" -gt 0 ] || die "no object request reached nginx"
[ "$direct" = 0 ] || { grep -v 'tinyproxy' "$log" | head >&2; die "requests bypassed the proxy"; }
echo "run_e2e: passed"
