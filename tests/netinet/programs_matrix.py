# Real programs against each other across the network, one row per program pair, each row run
# twice: with one side a client of our manager (through korvan-run, address 192.0.2.2) and the
# other Linux in the TAP's namespace (192.0.2.1), then with Linux on both sides (two namespaces
# joined by a veth, 198.51.100.1 and .2), the same commands.
#
# The test (programs_matrix_test.cpp) makes the namespaces and the manager and gives them in the
# environment: KORVAN_RUN, KORVAN_ROOT, PEER_NS, LINUX_NS_A, LINUX_NS_B, WORK (a directory).
# Prints one line per row and side: "row NAME SIDE ok|FAIL FIGURE [why]", then "end 1".
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

ENV = os.environ
WORK = ENV["WORK"]
ROWS_WANTED = set(sys.argv[1:])


class Sides:
    """Where the two ends of a row run: 'near' is our manager's side (or Linux's stand-in for
    it), 'far' is Linux."""

    def __init__(self, ours):
        self.ours = ours
        self.name = "manager" if ours else "linux"
        self.near_addr = "192.0.2.2" if ours else "198.51.100.1"
        self.far_addr = "192.0.2.1" if ours else "198.51.100.2"

    def near(self, cmd):
        if self.ours:
            return [ENV["KORVAN_RUN"], "-r", ENV["KORVAN_ROOT"], "--", "/bin/sh", "-c", cmd]
        return ["ip", "netns", "exec", ENV["LINUX_NS_A"], "/bin/sh", "-c", cmd]

    def far(self, cmd):
        ns = ENV["PEER_NS"] if self.ours else ENV["LINUX_NS_B"]
        return ["ip", "netns", "exec", ns, "/bin/sh", "-c", cmd]

    def run_at(self, where, cmd):
        return self.near(cmd) if where == "near" else self.far(cmd)

    def addr(self, where):
        return self.near_addr if where == "near" else self.far_addr


def start(argv, log):
    return subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return p.returncode


def run(argv, timeout):
    """(exit status, output); status None after the time-out."""
    try:
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           timeout=timeout, start_new_session=True)
        return r.returncode, r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode(errors="replace")


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def make_file(path, size):
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(os.urandom(size))
    return path


def wait_port(s, where_client, addr, port, seconds=20):
    """Until a TCP connect from the client's side reaches the server (nc -z)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        st, _ = run(s.run_at(where_client, "nc -z -w 2 %s %d" % (addr, port)), 10)
        if st == 0:
            return True
        time.sleep(0.2)
    return False


def wait_said(path, text, seconds=60):
    """Until the server's log holds what it says once it is ready (a connection or datagram
    that came before would be refused or lost)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.1)
    return False


def wait_bound(s, where, proto, port, seconds=60):
    """Until a socket of Linux's side holds the port (ss in its namespace; proto "t" or "u")."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        _, text = run(s.run_at(where, "ss -Hl%sn sport = :%d" % (proto, port)), 10)
        if text.strip():
            return True
        time.sleep(0.1)
    return False


def other(where):
    return "far" if where == "near" else "near"


# ---- The rows: each takes the sides and a directory, returns (ok, figure, why) -----------------

def http_client(tool, server_at):
    def row(s, d, port):
        src = make_file(os.path.join(WORK, "http-1m.bin"), 1 << 20)
        www = os.path.join(d, "www")
        os.makedirs(www, exist_ok=True)
        os.link(src, os.path.join(www, "f.bin")) if not os.path.exists(os.path.join(www, "f.bin")) else None
        log = open(os.path.join(d, "server.log"), "w")
        srv = start(s.run_at(server_at, "cd %s && exec python3 -m http.server %d --bind %s" % (www, port, s.addr(server_at))), log)
        try:
            if not wait_port(s, other(server_at), s.addr(server_at), port):
                return False, "", "the server never listened"
            out = os.path.join(d, "got.bin")
            url = "http://%s:%d/f.bin" % (s.addr(server_at), port)
            cmd = ("curl -sSf -o %s %s" if tool == "curl" else "wget -q -O %s %s") % (out, url)
            t0 = time.monotonic()
            st, text = run(s.run_at(other(server_at), cmd), 60)
            took = time.monotonic() - t0
            if st != 0:
                return False, "", "%s ended %s: %s" % (tool, st, text[-300:])
            if sha(out) != sha(src):
                return False, "", "the file differs"
            return True, "%.0f ms for 1 MiB" % (took * 1000), ""
        finally:
            stop(srv)
    return row


def iperf(server_at):
    def row(s, d, port):
        log_path = os.path.join(d, "server.log")
        log = open(log_path, "w")
        # Flushed, so that its notice that it listens reaches the log at once.
        srv = start(s.run_at(server_at, "exec iperf3 -s -p %d -B %s --forceflush" % (port, s.addr(server_at))), log)
        try:
            if not wait_said(log_path, "Server listening"):
                return False, "", "the server never listened"
            st, text = None, ""
            for attempt in range(20):
                st, text = run(s.run_at(other(server_at), "iperf3 -c %s -p %d -t 2 -J" % (s.addr(server_at), port)), 60)
                if st == 0 or "unable to connect" not in text:
                    break
                time.sleep(0.3)
            if st != 0:
                return False, "", "iperf3 ended %s: %s" % (st, text[-400:])
            rep = json.loads(text)
            bps = rep["end"]["sum_received"]["bits_per_second"]
            if bps <= 0:
                return False, "", "nothing received"
            return True, "%.2f Gbit/s" % (bps / 1e9), ""
        finally:
            stop(srv)
    return row


def socat_tcp(server_at):
    def row(s, d, port):
        src = make_file(os.path.join(WORK, "socat-4m.bin"), 4 << 20)
        out = os.path.join(d, "got.bin")
        log_path = os.path.join(d, "server.log")
        log = open(log_path, "w")
        srv = start(s.run_at(server_at, "exec socat -d -d -u TCP-LISTEN:%d,bind=%s,reuseaddr OPEN:%s,creat,trunc" %
                             (port, s.addr(server_at), out)), log)
        try:
            if not wait_said(log_path, "listening on"):
                return False, "", "the server never listened"
            t0 = time.monotonic()
            st, text = None, ""
            for attempt in range(20):
                st, text = run(s.run_at(other(server_at), "socat -u OPEN:%s TCP:%s:%d" % (src, s.addr(server_at), port)), 60)
                if st == 0 or "Connection refused" not in text:
                    break
                time.sleep(0.3)
            took = time.monotonic() - t0
            if st != 0:
                return False, "", "socat ended %s: %s" % (st, text[-300:])
            srv.wait(30)
            if sha(out) != sha(src):
                return False, "", "the file differs"
            return True, "%.0f ms for 4 MiB" % (took * 1000), ""
        finally:
            # socat waits in select: SIGTERM must end it at once.
            t0 = time.monotonic()
            stop(srv)
            if time.monotonic() - t0 > 5:
                return False, "", "socat went on after SIGTERM"
    return row


def socat_udp(server_at):
    def row(s, d, port):
        log_path = os.path.join(d, "server.log")
        log = open(log_path, "w")
        # Each datagram is answered by a child of fork (socat's echo).
        srv = start(s.run_at(server_at, "exec socat -d -d UDP-RECVFROM:%d,bind=%s,fork PIPE" % (port, s.addr(server_at))), log)
        try:
            if not wait_said(log_path, "receiving on"):
                return False, "", "the server never bound its port"
            st, text = None, ""
            for attempt in range(5):
                st, text = run(s.run_at(other(server_at), "echo a datagram | socat -t 3 - UDP:%s:%d" % (s.addr(server_at), port)), 30)
                if "a datagram" in text:
                    break
            if "a datagram" not in text:
                return False, "", "no answer: %s %s" % (st, text[-300:])
            return True, "answered", ""
        finally:
            stop(srv)
    return row


def netcat(s, d, port):
    out = os.path.join(d, "got.txt")
    log_path = os.path.join(d, "server.log")
    log = open(log_path, "w")
    srv = start(s.far("exec nc -n -v -l %s %d > %s" % (s.far_addr, port, out)), log)
    try:
        if not wait_said(log_path, "Listening on"):
            return False, "", "nc never listened"
        st, text = None, ""
        for attempt in range(20):
            st, text = run(s.near("echo across the manager | nc -N %s %d" % (s.far_addr, port)), 30)
            if st == 0:
                break
            time.sleep(0.3)
        srv.wait(20)
        got = open(out).read() if os.path.exists(out) else ""
        if got != "across the manager\n":
            return False, "", "nc got %r (%s %s)" % (got, st, text[-200:])
        return True, "delivered", ""
    finally:
        stop(srv)


ASYNCIO_SERVER = r"""
import asyncio, sys
async def echo(r, w):
    while data := await r.readline():
        w.write(data); await w.drain()
    w.close()
async def main():
    srv = await asyncio.start_server(echo, sys.argv[1], int(sys.argv[2]))
    async with srv: await srv.serve_forever()
asyncio.run(main())
"""

ASYNCIO_CLIENT = r"""
import asyncio, sys, time
async def one(n):
    r, w = await asyncio.open_connection(sys.argv[1], int(sys.argv[2]))
    for i in range(n):
        w.write(b"line %d\n" % i); await w.drain()
        assert await r.readline() == b"line %d\n" % i
    w.close(); await w.wait_closed()
async def main():
    t0 = time.monotonic()
    await asyncio.gather(*[one(200) for _ in range(10)])
    print("rt_per_s %.0f" % (2000 / (time.monotonic() - t0)))
asyncio.run(main())
"""


def asyncio_row(s, d, port):
    for name, text in (("server.py", ASYNCIO_SERVER), ("client.py", ASYNCIO_CLIENT)):
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
    log = open(os.path.join(d, "server.log"), "w")
    srv = start(s.near("exec python3 %s/server.py %s %d" % (d, s.near_addr, port)), log)
    try:
        if not wait_port(s, "far", s.near_addr, port):
            return False, "", "the server never listened"
        st, text = run(s.far("python3 %s/client.py %s %d" % (d, s.near_addr, port)), 120)
        m = re.search(r"rt_per_s (\d+)", text)
        if st != 0 or not m:
            return False, "", "the client ended %s: %s" % (st, text[-300:])
        return True, "%s round trips/s over 10 connections" % m.group(1), ""
    finally:
        stop(srv)


def ssh_row(s, d, port):
    keys = os.path.join(WORK, "ssh")
    os.makedirs(keys, exist_ok=True)
    for k in ("host", "client"):
        if not os.path.exists(os.path.join(keys, k)):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, k)], check=True)
    os.makedirs("/run/sshd", exist_ok=True)
    auth = os.path.join(keys, "authorized_keys")
    with open(auth, "w") as f:
        f.write(open(os.path.join(keys, "client.pub")).read())
    cfg = os.path.join(d, "sshd_config")
    with open(cfg, "w") as f:
        f.write("Port %d\nListenAddress %s\nHostKey %s/host\nPidFile %s/sshd.pid\nAuthorizedKeysFile %s\n"
                "PermitRootLogin yes\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\n" % (port, s.far_addr, keys, d, auth))
    log = open(os.path.join(d, "server.log"), "w")
    srv = start(s.far("exec /usr/sbin/sshd -D -e -f %s" % cfg), log)
    opts = ("-F /dev/null -i %s/client -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
            "-o LogLevel=ERROR" % keys)
    try:
        if not wait_port(s, "near", s.far_addr, port):
            return False, "", "sshd never listened"
        t0 = time.monotonic()
        st, text = run(s.near("ssh %s -p %d root@%s echo through ssh" % (opts, port, s.far_addr)), 60)
        if st != 0 or "through ssh" not in text:
            return False, "", "ssh ended %s: %s" % (st, text[-300:])
        src = make_file(os.path.join(WORK, "scp-2m.bin"), 2 << 20)
        dst = os.path.join(d, "copied.bin")
        st, text = run(s.near("scp %s -P %d %s root@%s:%s" % (opts, port, src, s.far_addr, dst)), 60)
        took = time.monotonic() - t0
        if st != 0 or not os.path.exists(dst) or sha(dst) != sha(src):
            return False, "", "scp ended %s: %s" % (st, text[-300:])
        return True, "%.0f ms for a command and 2 MiB" % (took * 1000), ""
    finally:
        stop(srv)


def nginx_conf(d, addr, port):
    www = os.path.join(d, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("k" * 512 + "\n")
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        # As nginx is usually run: its workers as another user, with an empty environment.
        f.write("daemon off;\nmaster_process on;\nworker_processes 2;\nuser nobody nogroup;\n"
                "pid %s/nginx.pid;\nerror_log %s/error.log;\nevents { worker_connections 1024; }\n"
                "http {\n access_log off;\n keepalive_requests 100000;\n"
                " client_body_temp_path %s/body;\n proxy_temp_path %s/proxy;\n fastcgi_temp_path %s/fcgi;\n"
                " uwsgi_temp_path %s/uwsgi;\n scgi_temp_path %s/scgi;\n"
                " server {\n  listen %s:%d;\n  root %s;\n }\n}\n" % (d, d, d, d, d, d, d, addr, port, www))
    return conf


KEEPALIVE_CLIENT = r"""
import socket, sys, time
addr, port, n, each = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
conns = [socket.create_connection((addr, port)) for _ in range(n)]
for c in conns:
    c.settimeout(20)
req = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
def response(c):
    buf = b""
    while b"\r\n\r\n" not in buf:
        part = c.recv(4096)
        if not part:
            return b""
        buf += part
    head, _, body = buf.partition(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    while len(body) < length:
        part = c.recv(4096)
        if not part:
            return b""
        body += part
    return head
answered = 0
for i in range(each):
    for c in conns:
        c.sendall(req)
    for c in conns:
        answered += response(c).startswith(b"HTTP/1.1 200")
print("answered %d of %d" % (answered, n * each))
"""


def nginx_row(s, d, port):
    conf = nginx_conf(d, s.near_addr, port)
    with open(os.path.join(d, "keepalive.py"), "w") as f:
        f.write(KEEPALIVE_CLIENT)
    log = open(os.path.join(d, "server.log"), "w")
    srv = start(s.near("exec /usr/sbin/nginx -c %s -p %s" % (conf, d)), log)
    try:
        if not wait_port(s, "far", s.near_addr, port):
            return False, "", "nginx never listened: " + open(os.path.join(d, "error.log")).read()[-300:]
        # Every keep-alive connection is answered, every time.
        st, text = run(s.far("python3 %s/keepalive.py %s %d 50 20" % (d, s.near_addr, port)), 120)
        if st != 0 or "answered 1000 of 1000" not in text:
            return False, "", "keep-alive connections left unanswered: %s %s" % (st, text[-300:])
        st, text = run(s.far("wrk -t2 -c50 -d2s http://%s:%d/" % (s.near_addr, port)), 60)
        m = re.search(r"Requests/sec:\s+([\d.]+)", text)
        if st != 0 or not m:
            return False, "", "wrk ended %s: %s" % (st, text[-300:])
        if "Socket errors" in text or "Non-2xx" in text:
            return False, "", "wrk saw errors: " + text[-300:]
        return True, "%s requests/s (wrk, 50 connections)" % m.group(1), ""
    finally:
        stop(srv)


def redis_row(s, d, port):
    log = open(os.path.join(d, "server.log"), "w")
    srv = start(s.near("exec redis-server --port %d --bind %s --save '' --appendonly no --protected-mode no" %
                       (port, s.near_addr)), log)
    try:
        if not wait_port(s, "far", s.near_addr, port):
            return False, "", "redis never listened"
        st, text = run(s.far("redis-benchmark -h %s -p %d -n 5000 -c 20 -t get,set --csv" % (s.near_addr, port)), 120)
        rates = dict(re.findall(r'"(GET|SET)","([\d.]+)"', text))
        if st != 0 or len(rates) != 2:
            return False, "", "redis-benchmark ended %s: %s" % (st, text[-300:])
        return True, "GET %s SET %s requests/s" % (rates["GET"], rates["SET"]), ""
    finally:
        stop(srv)


def dig_row(tcp):
    def row(s, d, port):
        log = open(os.path.join(d, "server.log"), "w")
        srv = start(s.far("exec dnsmasq -d -k -C /dev/null --no-resolv --no-hosts --port %d --listen-address=%s "
                          "--bind-interfaces --address=/matrix.test/203.0.113.7" % (port, s.far_addr)), log)
        try:
            if not (wait_bound(s, "far", "u", port) and wait_bound(s, "far", "t", port)):
                return False, "", "dnsmasq never bound its port"
            text = ""
            for attempt in range(10):
                st, text = run(s.near("dig @%s -p %d matrix.test +short +tries=1 +time=3 %s" %
                                      (s.far_addr, port, "+tcp" if tcp else "")), 30)
                if "203.0.113.7" in text:
                    return True, "answered", ""
                time.sleep(0.3)
            return False, "", "dig got: " + text[-300:]
        finally:
            stop(srv)
    return row


def git_repo():
    repo = os.path.join(WORK, "repo.git")
    if not os.path.exists(repo):
        src = os.path.join(WORK, "repo-src")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org", "-C", src]
        subprocess.run(["git", "init", "-q", src], check=True)
        for i in range(20):
            with open(os.path.join(src, "f%d.txt" % i), "w") as f:
                f.write(("line %d\n" % i) * 1000)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "the tree"], check=True)
        subprocess.run(["git", "clone", "-q", "--bare", src, repo], check=True)
        subprocess.run(["git", "-C", repo, "update-server-info"], check=True)
    return repo


def git_http(s, d, port):
    repo = git_repo()
    log = open(os.path.join(d, "server.log"), "w")
    srv = start(s.far("cd %s && exec python3 -m http.server %d --bind %s" % (os.path.dirname(repo), port, s.far_addr)), log)
    try:
        if not wait_port(s, "near", s.far_addr, port):
            return False, "", "the server never listened"
        t0 = time.monotonic()
        st, text = run(s.near("git clone -q http://%s:%d/repo.git %s/clone" % (s.far_addr, port, d)), 120)
        if st != 0 or not os.path.exists(os.path.join(d, "clone", "f19.txt")):
            return False, "", "git clone ended %s: %s" % (st, text[-300:])
        return True, "%.0f ms for a clone" % ((time.monotonic() - t0) * 1000), ""
    finally:
        stop(srv)


def git_daemon(s, d, port):
    repo = git_repo()
    log = open(os.path.join(d, "server.log"), "w")
    srv = start(s.near("exec git daemon --reuseaddr --export-all --base-path=%s --listen=%s --port=%d" %
                       (os.path.dirname(repo), s.near_addr, port)), log)
    try:
        if not wait_port(s, "far", s.near_addr, port):
            return False, "", "git daemon never listened"
        t0 = time.monotonic()
        st, text = run(s.far("git clone -q git://%s:%d/repo.git %s/clone" % (s.near_addr, port, d)), 120)
        if st != 0 or not os.path.exists(os.path.join(d, "clone", "f19.txt")):
            return False, "", "git clone ended %s: %s" % (st, text[-300:])
        return True, "%.0f ms for a clone" % ((time.monotonic() - t0) * 1000), ""
    finally:
        stop(srv)


ROWS = [
    ("curl_client", http_client("curl", "far")),
    ("curl_to_server", http_client("curl", "near")),
    ("wget_client", http_client("wget", "far")),
    ("wget_to_server", http_client("wget", "near")),
    ("iperf3_client", iperf("far")),
    ("iperf3_server", iperf("near")),
    ("socat_tcp_client", socat_tcp("far")),
    ("socat_tcp_server", socat_tcp("near")),
    ("socat_udp_client", socat_udp("far")),
    ("socat_udp_server", socat_udp("near")),
    ("nc", netcat),
    ("python_asyncio", asyncio_row),
    ("ssh_scp", ssh_row),
    ("nginx_wrk", nginx_row),
    ("redis_benchmark", redis_row),
    ("dig_udp", dig_row(False)),
    ("dig_tcp", dig_row(True)),
    ("git_http", git_http),
    ("git_daemon", git_daemon),
]


def main():
    port = 9500
    for name, fn in ROWS:
        if ROWS_WANTED and name not in ROWS_WANTED:
            continue
        for ours in (True, False):
            s = Sides(ours)
            d = os.path.join(WORK, name, s.name)
            os.makedirs(d, exist_ok=True)
            port += 1
            try:
                ok, figure, why = fn(s, d, port)
            except Exception as e:  # a row that breaks is a failed row, the others still run
                ok, figure, why = False, "", "%s: %s" % (type(e).__name__, e)
            print("row %s %s %s %s%s" % (name, s.name, "ok" if ok else "FAIL", figure, (" [" + why + "]") if why else ""),
                  flush=True)
    print("end 1", flush=True)


if __name__ == "__main__":
    main()
