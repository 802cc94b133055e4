#!/bin/bash
# The nginx server block in docs/hosting/ serving a store that `wrenpatch publish` wrote: nginx
# accepts it (nginx -t), and over https on 127.0.0.1 every kind of store file gets its
# Content-Type and Cache-Control, the manifest its gzip twin with Vary, validators give 304s,
# ranges give 206s, and dot files (publish's unfinished writes) and missing files give 404s that
# no cache keeps.
#   [NGINX=/usr/sbin/nginx] nginx_store_test.sh WRENPATCH_CLI SERVER_BLOCK
set -euo pipefail
cli=$1
block=$2
nginx=${NGINX:-nginx}
work=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- a store: a few small files (packed) and a larger one, published by the tool ---------------
mkdir -p "$work/build/bin"
head -c 300000 /dev/urandom >"$work/build/data.bin"
printf '#!/bin/sh\n' >"$work/build/bin/game"
chmod +x "$work/build/bin/game"
for i in 1 2 3; do echo "small file $i" >"$work/build/s$i.txt"; done
"$cli" publish --input "$work/build" --output "$work/store" --version 1.0 --launch bin/game \
  --chunk-size 65536 >/dev/null
store=$work/store
chunk=$(find "$store/chunks" -type f | head -n 1)
pack=$(find "$store/packs" -type f | head -n 1)
[ -n "$chunk" ] && [ -n "$pack" ] || fail "publish wrote no chunk or no pack"
chunk=${chunk#"$store"}
pack=${pack#"$store"}
# The content-named files of one release, and the legacy signature (whatever publish wrote).
digest=$(printf '%064d' 7 | tr 0 a)
mkdir -p "$store/linux/releases"
echo "untrusted comment: signature" >"$store/linux/releases/$digest.minisig"
printf 'zstd frame' >"$store/linux/releases/$digest.packs.zst"
cp "$store/linux/latest.json.gz" "$store/linux/releases/$digest.json.gz"
[ -e "$store/linux/latest.json.minisig" ] || echo "untrusted comment: signature" >"$store/linux/latest.json.minisig"
echo "half written" >"$store/linux/.latest.json.1234.tmp"

# --- the server block, on a loopback port with a certificate of its own ---------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
# The block's own host, certificate and folder are replaced, each of them exactly once.
substitute() {
  local from=$1 to=$2
  [ "$(grep -cF -- "$from" "$work/server.conf")" = 1 ] || fail "the server block has no single '$from'"
  FROM=$from TO=$to perl -0pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/' "$work/server.conf"
}
mkdir -p "$work/nginx"
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 20000))
  cp "$block" "$work/server.conf"
  substitute "listen 443 ssl http2;" "listen 127.0.0.1:$port ssl http2;"
  substitute "listen [::]:443 ssl http2;" ""
  substitute "/etc/ssl/certs/content.example.com.pem" "$work/server.pem"
  substitute "/etc/ssl/private/content.example.com.key" "$work/server.key"
  substitute "root /srv/wren-store;" "root $store;"
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user root root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/server.conf;
}
CONF
  "$nginx" -t -q -c "$work/nginx.conf" -p "$work/nginx" || fail "nginx -t refused the server block"
  "$nginx" -c "$work/nginx.conf" -p "$work/nginx" 2>>"$work/nginx/start.log" &
  nginx_pid=$!
  up=
  for _ in $(seq 300); do
    if curl -s -o /dev/null --cacert "$work/server.pem" "https://127.0.0.1:$port/"; then up=1; break; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$up" ] && break
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || fail "nginx did not start: $(cat "$work/nginx/start.log" "$work/nginx/error.log" 2>/dev/null)"
url=https://127.0.0.1:$port

# --- the answers ----------------------------------------------------------------------------------
# fetch PATH [CURL ARGS...]: the status line and headers in $work/headers (lower-cased names), the
# body in $work/body.
fetch() {
  local path=$1
  shift
  curl -s --http2 --cacert "$work/server.pem" -D "$work/headers.raw" -o "$work/body" "$@" "$url$path" \
    || fail "GET $path: curl failed"
  tr -d '\r' <"$work/headers.raw" | sed -E 's/^([^:]+):/\L\1:/' >"$work/headers"
}
status() { head -n 1 "$work/headers" | awk '{ print $2 }'; }
header() { sed -n "s/^$1: //p" "$work/headers" | head -n 1; }
# expect PATH STATUS 'name: value'... [-- CURL ARGS...]: a header named with an empty value must
# be absent.
expect() {
  local path=$1 want=$2
  shift 2
  local checks=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do checks+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  fetch "$path" "$@"
  [ "$(status)" = "$want" ] || fail "GET $path $*: status $(status), not $want"
  local check name value
  for check in "${checks[@]}"; do
    name=${check%%:*}
    value=${check#*:}
    value=${value# }
    [ "$(header "$name")" = "$value" ] || fail "GET $path $*: $name is '$(header "$name")', not '$value'"
  done
}

immutable="public, max-age=31536000, immutable"
short="public, max-age=60"
gzip_accepted=(-H "Accept-Encoding: gzip")

# The manifest: its gzip twin for a client that takes gzip, the plain bytes for one that does not.
expect /linux/latest.json 200 "content-type: application/json" "content-encoding: gzip" \
  "vary: Accept-Encoding" "cache-control: $short" -- "${gzip_accepted[@]}"
cmp -s "$work/body" "$store/linux/latest.json.gz" || fail "the gzip answer is not latest.json.gz"
etag=$(header etag)
[ -n "$etag" ] || fail "the manifest has no ETag"
expect /linux/latest.json 304 "cache-control: $short" -- "${gzip_accepted[@]}" -H "If-None-Match: $etag"
expect /linux/latest.json 200 "content-type: application/json" "content-encoding:" "cache-control: $short"
cmp -s "$work/body" "$store/linux/latest.json" || fail "the plain answer is not latest.json"
plain_etag=$(header etag)
expect /linux/latest.json 304 -- -H "If-None-Match: $plain_etag"

# Beside it, changing with it.
expect /linux/latest.json.gz 200 "content-type: application/gzip" "content-encoding:" \
  "cache-control: $short" -- "${gzip_accepted[@]}"
expect /linux/packs.idx 200 "content-type: application/octet-stream" "cache-control: $short"
expect /linux/latest.json.minisig 200 "content-type: text/plain" "cache-control: $short"

# Named by content: kept for good, with validators and ranges.
expect "$chunk" 200 "content-type: application/octet-stream" "cache-control: $immutable"
chunk_etag=$(header etag)
expect "$chunk" 304 "cache-control: $immutable" -- -H "If-None-Match: $chunk_etag"
expect "$chunk" 206 "cache-control: $immutable" -- -r 5-
[ "$(stat -c %s "$work/body")" = $(($(stat -c %s "$store$chunk") - 5)) ] || fail "the range answer's length"
expect "$pack" 206 "content-type: application/octet-stream" "cache-control: $immutable" \
  "content-range: bytes 0-9/$(stat -c %s "$store$pack")" -- -r 0-9
expect "/linux/releases/$digest.minisig" 200 "content-type: text/plain" "cache-control: $immutable"
expect "/linux/releases/$digest.packs.zst" 200 "content-type: application/zstd" "cache-control: $immutable"
expect "/linux/releases/$digest.json.gz" 200 "content-type: application/gzip" "content-encoding:" \
  "cache-control: $immutable" -- "${gzip_accepted[@]}"
cmp -s "$work/body" "$store/linux/releases/$digest.json.gz" || fail "the release copy was not sent as it is"

# Not there (a release not published yet), or not finished: a 404 that no cache keeps for good.
expect "/linux/releases/$(printf '%064d' 0).minisig" 404 "cache-control:"
expect "/chunks/00/$(printf '%064d' 0)" 404 "cache-control:"
expect /linux/.latest.json.1234.tmp 404 "cache-control:"
echo "nginx serves the store as the server block says"
