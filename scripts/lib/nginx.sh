# Sourced by the demo and the benchmarks: a private nginx serving one folder on 127.0.0.1.
#   start_nginx ROOT WORKDIR   sets NGINX_URL and NGINX_LOG (access log: one "$bytes_sent $uri" per line)
#   start_nginx - WORKDIR UPSTREAM   the same, passing every request on to the server at UPSTREAM
#                                    (http://host:port) as a CDN in front of an object store does
#   stop_nginx
start_nginx() {
  local root=$1 work=$2 upstream=${3:-} port conf serve
  serve="root $root;"
  [ -n "$upstream" ] && serve="location / { proxy_pass $upstream; }"
  mkdir -p "$work/nginx"
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    conf="$work/nginx/nginx.conf"
    NGINX_LOG="$work/nginx/access.log"
    cat >"$conf" <<CONF
daemon off;
worker_processes 2;
user root root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format sent '\$body_bytes_sent \$uri';
  access_log $NGINX_LOG sent;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  # A client that accepts gzip gets latest.json.gz (written by publish) in place of latest.json.
  gzip_static on;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    $serve
  }
}
CONF
    nginx -c "$conf" -p "$work/nginx" 2>>"$work/nginx/start.log" &
    NGINX_PID=$!
    # Up to 30 s for a busy machine to start it; a port already taken ends the attempt at once.
    for _ in $(seq 300); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        NGINX_URL="http://127.0.0.1:$port"
        return 0
      fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  done
  echo "could not start nginx (see $work/nginx/start.log)" >&2
  return 1
}

stop_nginx() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}

# Sum of the bytes nginx sent since the log was last cleared, and clearing it.
nginx_bytes_sent() { awk '{ s += $1 } END { print s + 0 }' "$NGINX_LOG"; }
nginx_clear_log() { : >"$NGINX_LOG"; }

# A caching nginx in front of another server, as a CDN edge is: answers are kept by path alone (the
# query string ignored) for 20 s whatever the origin says, so that it may hand out a new
# latest.json beside what it kept of the release before.
#   start_nginx_cache UPSTREAM_URL WORKDIR   sets CACHE_URL and CACHE_LOG (access log: one
#                                            "$bytes_sent $status $uri" per line)
#   stop_nginx_cache
start_nginx_cache() {
  local upstream=$1 work=$2 port conf
  mkdir -p "$work/cache"
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    conf="$work/cache/nginx.conf"
    CACHE_LOG="$work/cache/access.log"
    cat >"$conf" <<CONF
daemon off;
worker_processes 2;
user root root;
pid $work/cache/nginx.pid;
error_log $work/cache/error.log warn;
events { worker_connections 256; }
http {
  log_format sent '\$bytes_sent \$status \$uri';
  access_log $CACHE_LOG sent;
  client_body_temp_path $work/cache/body;
  proxy_temp_path $work/cache/proxy;
  fastcgi_temp_path $work/cache/fastcgi;
  uwsgi_temp_path $work/cache/uwsgi;
  scgi_temp_path $work/cache/scgi;
  proxy_cache_path $work/cache/kept levels=1:2 keys_zone=edge:10m inactive=10m;
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass $upstream;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache edge;
      proxy_cache_key \$uri;
      proxy_cache_valid 200 404 20s;
      proxy_ignore_headers Cache-Control Expires Set-Cookie X-Accel-Expires Vary;
    }
  }
}
CONF
    nginx -c "$conf" -p "$work/cache" 2>>"$work/cache/start.log" &
    CACHE_PID=$!
    for _ in $(seq 300); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        CACHE_URL="http://127.0.0.1:$port"
        return 0
      fi
      kill -0 "$CACHE_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$CACHE_PID" 2>/dev/null || true
    wait "$CACHE_PID" 2>/dev/null || true
  done
  echo "could not start the caching nginx (see $work/cache/start.log)" >&2
  return 1
}

stop_nginx_cache() {
  if [ -n "${CACHE_PID:-}" ]; then
    kill "$CACHE_PID" 2>/dev/null || true
    wait "$CACHE_PID" 2>/dev/null || true
    CACHE_PID=
  fi
}
