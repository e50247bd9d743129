"""Helpers for the fault and hostile-client suites: a long-lived client in a namespace
(loadagent.py), many source addresses on the peer's link, and process facts of the
running service."""
import base64
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import IP, Response

HERE = Path(__file__).resolve().parent


class Agent:
    """loadagent.py running inside a namespace; call(op, ...) sends one command."""

    def __init__(self, ns):
        self.proc = subprocess.Popen([IP, "netns", "exec", ns, sys.executable, str(HERE / "loadagent.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert json.loads(self.proc.stdout.readline()) == {"ready": True}

    def call(self, op, **kw):
        self.proc.stdin.write(json.dumps({"op": op, **kw}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, f"load agent died during {op}"
        return json.loads(line)

    def batch(self, host, reqs, timeout=10, port=47778):
        """reqs: [(bind, bytes)] -> [(Response or None, error)] in the same order."""
        out = self.call("batch", host=host, port=port, timeout=timeout,
                        reqs=[{"bind": b, "data": base64.b64encode(d).decode()} for b, d in reqs])
        res = []
        for r in out["results"]:
            raw = base64.b64decode(r["data"])
            res.append((Response(raw) if raw else None, r["error"]))
        return res

    def timed(self, host, data, bind=None, timeout=10, port=47778):
        out = self.call("timed", host=host, port=port, timeout=timeout, bind=bind,
                        data=base64.b64encode(data).decode())
        raw = base64.b64decode(out["data"])
        return (Response(raw) if raw else None), out["error"], out["elapsed"]

    def wait_listen(self, host, timeout=15, port=47778):
        return self.call("wait_listen", host=host, port=port, timeout=timeout)["ok"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.call("quit")
            except (AssertionError, BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


@pytest.fixture
def agent_factory():
    made = []

    def make(ns):
        a = Agent(ns)
        made.append(a)
        return a

    yield make
    for a in made:
        a.close()


def add_peer_addresses(net, first=10, last=250):
    """Puts 10.77.1.<first..last>/24 on the peer's end of the LAN link (gone with the namespace)."""
    lines = "".join(f"addr add 10.77.1.{i}/24 dev l{net.tag}p\n" for i in range(first, last + 1))
    subprocess.run([IP, "-n", net.peer, "-batch", "-"], input=lines, text=True, check=True, capture_output=True)
    return [f"10.77.1.{i}" for i in range(first, last + 1)]


def proc_status(pid):
    """VmRSS in KiB and thread count of a process."""
    facts = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        if k in ("VmRSS", "Threads"):
            facts[k] = int(v.split()[0])
    return facts


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def restart(service, agent, host):
    """Starts the service again after a kill, without waiting through a process per poll."""
    service.start(wait=False)
    assert agent.wait_listen(host), service.log()[-2000:]
