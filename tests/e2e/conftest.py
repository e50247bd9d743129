"""End-to-end harness: the real binary in network namespaces of its own.

Each test gets a fresh topology:
  srv  - runs tb-recover; 10.77.1.1/24 and fd77:1::1/64 on the LAN link,
         10.88.1.1/32 on a second link towards "far"
  peer - same subnet: 10.77.1.2/24 and fd77:1::2/64
  far  - routed caller from elsewhere: 10.99.2.2, reaching the server at 10.88.1.1
Traffic never leaves these namespaces (or loopback). Everything created is removed.
"""
import base64
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))

import tbwire  # noqa: E402


IP = shutil.which("ip") or "/usr/sbin/ip"


def bin_dir():
    d = os.environ.get("TB_BIN_DIR")
    if d:
        return Path(d)
    for preset in ("ci", "release", "debug"):
        p = ROOT / "build" / preset / "bin"
        if (p / "tb-recover").exists():
            return p
    raise RuntimeError("tb-recover binary not found; set TB_BIN_DIR")


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Net:
    def __init__(self):
        t = secrets.token_hex(3)
        self.tag = t
        self.srv, self.peer, self.far = f"tbs{t}", f"tbp{t}", f"tbf{t}"
        self.srv_ip, self.peer_ip = "10.77.1.1", "10.77.1.2"
        self.srv6, self.peer6 = "fd77:1::1", "fd77:1::2"
        self.srv_far_ip, self.far_ip = "10.88.1.1", "10.99.2.2"
        self.lan_if = f"l{t}s"
        for ns in (self.srv, self.peer, self.far):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", f"l{t}s", "type", "veth", "peer", "name", f"l{t}p")
        sh("ip", "link", "set", f"l{t}s", "netns", self.srv)
        sh("ip", "link", "set", f"l{t}p", "netns", self.peer)
        sh("ip", "-n", self.srv, "addr", "add", "10.77.1.1/24", "dev", f"l{t}s")
        sh("ip", "-n", self.peer, "addr", "add", "10.77.1.2/24", "dev", f"l{t}p")
        sh("ip", "-n", self.srv, "addr", "add", "fd77:1::1/64", "dev", f"l{t}s", "nodad")
        sh("ip", "-n", self.peer, "addr", "add", "fd77:1::2/64", "dev", f"l{t}p", "nodad")
        sh("ip", "-n", self.srv, "link", "set", f"l{t}s", "up")
        sh("ip", "-n", self.peer, "link", "set", f"l{t}p", "up")
        sh("ip", "link", "add", f"f{t}s", "type", "veth", "peer", "name", f"f{t}p")
        sh("ip", "link", "set", f"f{t}s", "netns", self.srv)
        sh("ip", "link", "set", f"f{t}p", "netns", self.far)
        sh("ip", "-n", self.srv, "addr", "add", "10.88.1.1/32", "dev", f"f{t}s")
        sh("ip", "-n", self.far, "addr", "add", "10.99.2.2/32", "dev", f"f{t}p")
        sh("ip", "-n", self.srv, "link", "set", f"f{t}s", "up")
        sh("ip", "-n", self.far, "link", "set", f"f{t}p", "up")
        sh("ip", "-n", self.srv, "route", "add", "10.99.2.2/32", "dev", f"f{t}s")
        sh("ip", "-n", self.far, "route", "add", "10.88.1.1/32", "dev", f"f{t}p")

    def close(self):
        for ns in (self.srv, self.peer, self.far):
            sh("ip", "netns", "del", ns, check=False)


@pytest.fixture
def net():
    n = Net()
    yield n
    n.close()


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0] if lines else ""
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = []
        for l in lines[1:]:
            k, _, v = l.partition(":")
            self.headers.append((k, v.strip()))
        if self.header("Transfer-Encoding").lower() == "chunked":
            self.body = dechunk(self.body)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return ""

    def json(self):
        return json.loads(self.body)


def dechunk(b):
    out = b""
    while b:
        size_line, _, rest = b.partition(b"\r\n")
        n = int(size_line.split(b";")[0], 16)
        if n == 0:
            break
        out += rest[:n]
        b = rest[n + 2:]
    return out


def ns_client(ns, host, port=47778, sends=(), timeout=5, gap=0, bind=None, until=None, shut_wr=False):
    job = {"host": host, "port": port, "sends": [base64.b64encode(s).decode() for s in sends],
           "timeout": timeout, "gap": gap, "bind": bind, "shut_wr": shut_wr,
           "until": base64.b64encode(until).decode() if until else None}
    p = subprocess.run(["ip", "netns", "exec", ns, sys.executable, str(HERE / "nsclient.py")],
                       input=json.dumps(job), capture_output=True, text=True, timeout=timeout + 30)
    out = json.loads(p.stdout)
    out["bytes"] = base64.b64decode(out["data"])
    return out


def build_request(method, path, headers=None, body=b"", host="x", close=True):
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def http(ns, host, method, path, headers=None, body=b"", port=47778, timeout=10):
    out = ns_client(ns, host, port, [build_request(method, path, headers, body)], timeout=timeout)
    assert out["error"] == "", out["error"]
    return Response(out["bytes"])


class Service:
    """One tb-recover process inside the server namespace."""

    def __init__(self, net, tmp_path, config=None, env=None, binary=None):
        self.net = net
        self.dir = tmp_path / "install"
        self.dir.mkdir(exist_ok=True)
        self.fakebin = tmp_path / "fakebin"
        self.fakebin.mkdir(exist_ok=True)
        self.logpath = tmp_path / "service.log"
        self.binary = binary or (bin_dir() / "tb-recover")
        self.authority = tbwire.Key.generate()
        self.api_key = "k-" + secrets.token_hex(8)
        self.hostname = "nas-01"
        self.agent_id = "0f4e5d6c-1111-4222-8333-944455556666"
        if config is None:
            config = self.default_config()
        if config is not False:
            self.write_config(config)
        self.env = {"PATH": f"{self.fakebin}:/usr/sbin:/usr/bin:/sbin:/bin", "TB_INSTALL_DIR": str(self.dir),
                    "TZ": "UTC"}
        self.env.update(env or {})
        self.proc = None
        self.fake_systemctl()

    def default_config(self):
        return {"api_key": self.api_key, "hostname": self.hostname, "agent_id": self.agent_id,
                "recovery_authority_public_key": self.authority.public_hex()}

    def write_config(self, cfg):
        (self.dir / "config.json").write_text(json.dumps(cfg) if not isinstance(cfg, str) else cfg)

    def fake_systemctl(self, active=("tb-agent",), restart_ok=("tb-agent", "qrn-agent")):
        """A systemctl stand-in: records its arguments, answers is-active and restart."""
        calls = self.fakebin.parent / "systemctl.calls"
        script = f"""#!/bin/sh
echo "$@" >> {calls}
case "$1" in
  is-active)
    for u in {' '.join(active)}; do [ "$2" = "$u" ] && {{ echo active; exit 0; }}; done
    echo inactive; exit 3;;
  restart)
    for u in {' '.join(restart_ok)}; do [ "$2" = "$u" ] && exit 0; done
    echo "Failed to restart $2.service: Unit $2.service not found." >&2; exit 5;;
esac
exit 1
"""
        p = self.fakebin / "systemctl"
        p.write_text(script)
        p.chmod(0o755)

    def systemctl_calls(self):
        p = self.fakebin.parent / "systemctl.calls"
        return p.read_text().splitlines() if p.exists() else []

    def start(self, wait=True):
        self.logfile = open(self.logpath, "ab")
        self.proc = subprocess.Popen([IP, "netns", "exec", self.net.srv, str(self.binary)],
                                     env=self.env, stdout=subprocess.PIPE, stderr=self.logfile)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, host=None, timeout=15):
        host = host or "127.0.0.1"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["ip", "netns", "exec", self.net.srv, sys.executable, "-c",
                                f"import socket;socket.create_connection(('{host}',47778),0.5).close()"],
                               capture_output=True)
            if r.returncode == 0:
                return
            if self.proc.poll() is not None:
                raise RuntimeError("tb-recover exited:\n" + self.log())
            time.sleep(0.1)
        raise RuntimeError("tb-recover did not listen:\n" + self.log())

    def log(self):
        return self.logpath.read_text(errors="replace") if self.logpath.exists() else ""

    def log_lines(self):
        return [l.split(": ", 1)[1] if ": " in l else l for l in self.log().splitlines()]

    def wait_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            time.sleep(0.05)
        raise AssertionError(f"log never showed {text!r}:\n{self.log()}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.logfile.close()


@pytest.fixture
def service_factory(net, tmp_path):
    made = []

    def make(**kw):
        s = Service(net, tmp_path, **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


@pytest.fixture
def service(service_factory):
    return service_factory().start()
