#!/usr/bin/python3
"""A private S3-compatible object store on 127.0.0.1 for tests and benchmarks.

OpenStack Swift (account, container and object servers, and its proxy with the S3 API and the
built-in tempauth accounts) and memcached, started on free loopback ports with everything in one
folder: settings, rings, stored data and logs. Nothing outside the folder is written, and `stop`
leaves no process behind.

  object_store.py run DIR            starts the servers and keeps them until it gets SIGTERM
                                     (or SIGINT, or one of them ends), then stops them all and
                                     waits for them; once they answer it writes DIR/settings,
                                     shell assignments: OBJECT_STORE_ENDPOINT (the S3 endpoint,
                                     path-style requests, region us-east-1),
                                     OBJECT_STORE_ACCESS_KEY, OBJECT_STORE_SECRET_KEY and
                                     OBJECT_STORE_PUBLIC (the anonymous read address:
                                     <that>/<bucket>/<key>)
  object_store.py bucket DIR NAME    creates a bucket whose objects and listing anyone may read

The servers are this process's children, so it reaps them: none outlives it, not even as a
zombie.

Run with /usr/bin/python3: the servers' modules come with Debian's packages for that interpreter.
"""
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

ACCOUNT = "test"
USER = "tester"
BACKENDS = ("account", "container", "object")
# Generous bounds for a loaded machine; each wait polls and returns as soon as it can.
START_SECONDS = 90
STOP_SECONDS = 20


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def common_settings(folder, port):
    return (
        "[DEFAULT]\n"
        "bind_ip = 127.0.0.1\n"
        f"bind_port = {port}\n"
        "workers = 0\n"
        f"user = {pwd_name()}\n"
        f"swift_dir = {folder}/etc\n"
        f"devices = {folder}/srv\n"
        "mount_check = false\n"
        "disable_fallocate = true\n"
        f"recon_cache_path = {folder}/cache\n"
        "log_level = WARNING\n"
    )


def pwd_name():
    import pwd

    return pwd.getpwuid(os.getuid()).pw_name


def backend_settings(folder, kind, port):
    return common_settings(folder, port) + (
        f"\n[pipeline:main]\npipeline = {kind}-server\n\n"
        f"[app:{kind}-server]\nuse = egg:swift#{kind}\n"
    )


PROXY_FILTERS = ("catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk "
                 "tempurl s3api tempauth copy slo dlo proxy-logging")


def proxy_settings(folder, port, memcached_port, secret):
    text = common_settings(folder, port).replace("log_level = WARNING\n", "log_level = INFO\n")
    text += f"\n[pipeline:main]\npipeline = {PROXY_FILTERS} proxy-server\n\n"
    # With one device a single failed request would otherwise mark it as failing for a minute.
    text += ("[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n"
             "error_suppression_interval = 0\n\n")
    extra = {
        "s3api": "location = us-east-1\n",
        "tempauth": f"user_{ACCOUNT}_{USER} = {secret} .admin\n",
        "cache": f"memcache_servers = 127.0.0.1:{memcached_port}\n",
        "proxy-logging": "access_log_name = proxy-access\n",
    }
    egg = {"cache": "memcache", "proxy-logging": "proxy_logging"}
    for name in dict.fromkeys(PROXY_FILTERS.split()):
        text += f"[filter:{name}]\nuse = egg:swift#{egg.get(name, name).replace('-', '_')}\n"
        text += extra.get(name, "") + "\n"
    return text


def build_rings(folder, ports):
    from swift.common.ring import RingBuilder

    for kind in BACKENDS:
        builder = RingBuilder(0, 1, 1)  # one partition, one replica
        builder.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": ports[kind],
                         "replication_ip": "127.0.0.1", "replication_port": ports[kind],
                         "device": "d1", "weight": 1, "meta": ""})
        builder.rebalance()
        builder.get_ring().save(f"{folder}/etc/{kind}.ring.gz")


def spawn(folder, name, argv):
    log = open(f"{folder}/log/{name}.log", "ab")
    # A session of its own: a server's SIGTERM handler signals its whole process group.
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               start_new_session=True, close_fds=True)
    log.close()
    return process


class Stop(Exception):
    pass


def wait_until(check, processes, what, folder):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        for name, process in processes.items():
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended at start (see {folder}/log/{name}.log)")
        if check():
            return
        time.sleep(0.1)
    raise RuntimeError(f"{what} not ready after {START_SECONDS} s (logs in {folder}/log)")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


# Straight to 127.0.0.1, whatever proxy the environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def auth(endpoint, secret):
    request = urllib.request.Request(f"{endpoint}/auth/v1.0", headers={
        "X-Auth-User": f"{ACCOUNT}:{USER}", "X-Auth-Key": secret})
    with DIRECT.open(request, timeout=30) as answer:
        return answer.headers["X-Auth-Token"], answer.headers["X-Storage-Url"]


def authenticates(endpoint, secret):
    try:
        token, _ = auth(endpoint, secret)
        return bool(token)
    except (OSError, urllib.error.URLError):
        return False


def run(folder):
    folder = os.path.abspath(folder)
    for sub in ("etc", "srv/d1", "cache", "log"):
        os.makedirs(f"{folder}/{sub}", exist_ok=True)
    secret = secrets.token_hex(16)
    ports = {kind: free_port() for kind in BACKENDS}
    memcached_port, proxy_port = free_port(), free_port()
    for kind in BACKENDS:
        write(f"{folder}/etc/{kind}-server.conf", backend_settings(folder, kind, ports[kind]))
    write(f"{folder}/etc/proxy-server.conf",
          proxy_settings(folder, proxy_port, memcached_port, secret), 0o600)
    build_rings(folder, ports)

    def stop_request(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop_request)
    signal.signal(signal.SIGINT, stop_request)
    processes = {}
    try:
        processes["memcached"] = spawn(folder, "memcached", [
            "memcached", "-l", "127.0.0.1", "-p", str(memcached_port), "-U", "0", "-m", "64",
            "-c", "1024", "-u", pwd_name()])
        for kind in BACKENDS:
            processes[kind] = spawn(folder, kind, [
                f"/usr/bin/swift-{kind}-server", f"{folder}/etc/{kind}-server.conf", "-v"])
        processes["proxy"] = spawn(folder, "proxy", [
            "/usr/bin/swift-proxy-server", f"{folder}/etc/proxy-server.conf", "-v"])
        endpoint = f"http://127.0.0.1:{proxy_port}"
        ports_up = [memcached_port, *ports.values(), proxy_port]
        wait_until(lambda: all(accepts(p) for p in ports_up), processes, "the servers", folder)
        wait_until(lambda: authenticates(endpoint, secret), processes, "the proxy", folder)
        write(f"{folder}/state.json", json.dumps({"endpoint": endpoint, "secret": secret}), 0o600)
        write(f"{folder}/settings.tmp",
              f"OBJECT_STORE_ENDPOINT={endpoint}\n"
              f"OBJECT_STORE_ACCESS_KEY={ACCOUNT}:{USER}\n"
              f"OBJECT_STORE_SECRET_KEY={secret}\n"
              f"OBJECT_STORE_PUBLIC={endpoint}/v1/AUTH_{ACCOUNT}\n", 0o600)
        os.rename(f"{folder}/settings.tmp", f"{folder}/settings")
        while all(process.poll() is None for process in processes.values()):
            time.sleep(0.2)
        ended = [name for name, process in processes.items() if process.poll() is not None]
        print(f"object store: {', '.join(ended)} ended; stopping the rest", file=sys.stderr)
        return 1
    except Stop:
        return 0
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stop(processes.values())


def bucket(folder, name):
    with open(f"{os.path.abspath(folder)}/state.json") as f:
        state = json.load(f)
    token, storage = auth(state["endpoint"], state["secret"])
    request = urllib.request.Request(f"{storage}/{name}", method="PUT", headers={
        "X-Auth-Token": token, "X-Container-Read": ".r:*,.rlistings"})
    with DIRECT.open(request, timeout=30) as answer:
        if answer.status not in (201, 202):
            raise RuntimeError(f"creating bucket {name}: HTTP {answer.status}")


def stop(processes):
    for process in processes:
        if process.poll() is None:
            process.terminate()
    deadline = time.monotonic() + STOP_SECONDS
    for process in processes:
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for process in processes:  # what is left, and anything a server started in its session
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()


def main(argv):
    if len(argv) == 3 and argv[1] == "run":
        return run(argv[2])
    if len(argv) == 4 and argv[1] == "bucket":
        bucket(argv[2], argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
