# shellcheck shell=bash
# Sourced by tests and benchmarks: a private S3-compatible object store on 127.0.0.1, run by
# object_store.py beside this file (the servers, their settings, starting and stopping them).
#   start_object_store WORKDIR   sets OBJECT_STORE_ENDPOINT (S3, path-style, region us-east-1),
#                                OBJECT_STORE_ACCESS_KEY, OBJECT_STORE_SECRET_KEY,
#                                OBJECT_STORE_PUBLIC (anonymous reads: <that>/<bucket>/<key>) and
#                                OBJECT_STORE_LOG (the proxy's log, one "proxy-access:" line a request)
#   object_store_bucket NAME     makes a bucket whose objects and listing anyone may read
#   object_store_requests METHOD the S3 requests of that method in the log so far
#   stop_object_store
object_store_py="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/object_store.py"

start_object_store() {
  OBJECT_STORE_DIR=$1/object-store
  mkdir -p "$OBJECT_STORE_DIR/log"
  rm -f "$OBJECT_STORE_DIR/settings"
  /usr/bin/python3 "$object_store_py" run "$OBJECT_STORE_DIR" \
    >>"$OBJECT_STORE_DIR/log/launcher.log" 2>&1 &
  OBJECT_STORE_PID=$!
  # The launcher waits up to 90 s for the servers itself; this loop only waits for it.
  for _ in $(seq 1200); do
    if [ -f "$OBJECT_STORE_DIR/settings" ]; then
      source "$OBJECT_STORE_DIR/settings"
      OBJECT_STORE_LOG=$OBJECT_STORE_DIR/log/proxy.log
      return 0
    fi
    kill -0 "$OBJECT_STORE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "could not start the object store (logs in $OBJECT_STORE_DIR/log):" >&2
  tail -n 20 "$OBJECT_STORE_DIR/log/launcher.log" >&2 || true
  stop_object_store
  return 1
}

object_store_bucket() { /usr/bin/python3 "$object_store_py" bucket "$OBJECT_STORE_DIR" "$1"; }

# Fields of a log line: "proxy-access:", two addresses, the time, the method, the path. The store's
# own interface (/v1/..., /auth/...) is not S3's.
object_store_requests() {
  awk -v m="$1" '$1 == "proxy-access:" && $5 == m && $6 !~ /^\/(v1|auth)\// { n++ } END { print n + 0 }' \
    "$OBJECT_STORE_LOG"
}

stop_object_store() {
  if [ -n "${OBJECT_STORE_PID:-}" ]; then
    kill "$OBJECT_STORE_PID" 2>/dev/null || true
    wait "$OBJECT_STORE_PID" 2>/dev/null || true
    OBJECT_STORE_PID=
  fi
}
