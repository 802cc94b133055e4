# Sourced by the demo and the benchmarks: a private nginx serving one folder on 127.0.0.1.
#   start_nginx ROOT WORKDIR   sets NGINX_URL and NGINX_LOG (access log: one "$bytes_sent $uri" per line)
#   start_nginx - WORKDIR UPSTREAM   the same, passing every request on to the server at UPSTREAM
#                                    (http://host:port) as a CDN in front of an object store does
#   stop_nginx
# nginx_up DIR WRITE_CONF: has `WRITE_CONF PORT` print a configuration for a free-looking loopback
# port into DIR/nginx.conf, starts nginx on it in DIR and waits until it answers; sets UP_URL and
# UP_PID. Up to 8 ports are tried (a port already taken ends an attempt at once).
nginx_up() {
  local dir=$1 write=$2 port
  mkdir -p "$dir"
  for _ in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    "$write" "$port" >"$dir/nginx.conf"
    nginx -c "$dir/nginx.conf" -p "$dir" 2>>"$dir/start.log" &
    UP_PID=$!
    # Up to 30 s for a busy machine to start it.
    for _ in $(seq 300); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        UP_URL="http://127.0.0.1:$port"
        return 0
      fi
      kill -0 "$UP_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$UP_PID" 2>/dev/null || true
    wait "$UP_PID" 2>/dev/null || true
  done
  echo "could not start nginx (see $dir/start.log)" >&2
  return 1
}

# The settings every private nginx here shares, for the one in DIR.
nginx_common_conf() {
  local dir=$1
  cat <<CONF
daemon off;
worker_processes 2;
user root root;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
CONF
}

nginx_temp_paths() {
  local dir=$1
  cat <<CONF
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
CONF
}

start_nginx() {
  local root=$1 work=$2 upstream=${3:-} serve
  serve="root $root;"
  [ -n "$upstream" ] && serve="location / { proxy_pass $upstream; }"
  NGINX_LOG="$work/nginx/access.log"
  nginx_serving_conf() {
    nginx_common_conf "$work/nginx"
    cat <<CONF
http {
  log_format sent '\$body_bytes_sent \$uri';
  access_log $NGINX_LOG sent;
$(nginx_temp_paths "$work/nginx")
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  # A client that accepts gzip gets latest.json.gz (written by publish) in place of latest.json.
  gzip_static on;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$1;
    $serve
  }
}
CONF
  }
  nginx_up "$work/nginx" nginx_serving_conf || return 1
  NGINX_URL=$UP_URL
  NGINX_PID=$UP_PID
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
  local upstream=$1 work=$2
  CACHE_LOG="$work/cache/access.log"
  nginx_cache_conf() {
    nginx_common_conf "$work/cache"
    cat <<CONF
http {
  log_format sent '\$bytes_sent \$status \$uri';
  access_log $CACHE_LOG sent;
$(nginx_temp_paths "$work/cache")
  proxy_cache_path $work/cache/kept levels=1:2 keys_zone=edge:10m inactive=10m;
  server {
    listen 127.0.0.1:$1;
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
  }
  nginx_up "$work/cache" nginx_cache_conf || return 1
  CACHE_URL=$UP_URL
  CACHE_PID=$UP_PID
}

stop_nginx_cache() {
  if [ -n "${CACHE_PID:-}" ]; then
    kill "$CACHE_PID" 2>/dev/null || true
    wait "$CACHE_PID" 2>/dev/null || true
    CACHE_PID=
  fi
}
