"""Helpers for the companion-tool suites: running tb-peer and the controller
simulator inside namespaces, and laying out an installer cache and a site-relay
lease with an artifact in a service's installation directory."""
import datetime
import hashlib
import json
import os
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from conftest import bin_dir
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat


def tool(name):
    return str(bin_dir() / name)


def peer(ns, *args, stdin=None, timeout=60):
    """Runs tb-peer (inside namespace ns unless ns is None); returns the CompletedProcess."""
    cmd = [tool("tb-peer"), *[str(a) for a in args]]
    if ns:
        cmd = ["ip", "netns", "exec", ns, *cmd]
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=timeout)


def key_file(path, key):
    """Writes a tbwire.Key's seed the way tb-peer keygen does (hex, 0600)."""
    seed = key.priv.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    path.write_text(seed.hex() + "\n")
    path.chmod(0o600)
    return path


def keygen(path):
    r = peer(None, "keygen", "--out", path)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def rfc3339(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def site_relay_lease(install_dir, expires_in=86400, enabled=True):
    d = Path(install_dir) / "site-relay"
    d.mkdir(parents=True, exist_ok=True)
    (d / "config.json").write_text(json.dumps({
        "enabled": enabled, "lease_uuid": str(uuid.uuid4()),
        "lease_expires_at": rfc3339(int(time.time()) + expires_in), "site_id": 3}))


class Artifact:
    def __init__(self, install_dir, data, chunk_size=1 << 20, artifact_id=None):
        self.id = artifact_id or str(uuid.uuid4())
        self.data = data
        self.sha256 = hashlib.sha256(data).hexdigest()
        self.dir = Path(install_dir) / "site-relay" / "chunks" / self.id.lower()
        self.dir.mkdir(parents=True, exist_ok=True)
        chunks = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
        self.count = len(chunks)
        for i, c in enumerate(chunks):
            (self.dir / f"{i:08d}.chunk").write_bytes(c)
        (self.dir / "manifest.json").write_text(json.dumps({
            "artifact_uuid": self.id, "content_sha256": self.sha256, "chunk_count": self.count,
            "chunk_sha256": [hashlib.sha256(c).hexdigest() for c in chunks],
            "expires_at": int(time.time()) + 86400, "cached_at": rfc3339(int(time.time()))}))

    def chunk_path(self, i):
        return self.dir / f"{i:08d}.chunk"


def installer_cache(install_dir, name, data, version="1.3.31", sha256=None):
    d = Path(install_dir) / "cache"
    d.mkdir(parents=True, exist_ok=True)
    (d / f"{name}.{version}.bin").write_bytes(data)
    digest = sha256 or hashlib.sha256(data).hexdigest()
    (d / "manifest.json").write_text(json.dumps({
        "cached_version": version, "platforms": {name: {"sha256": digest, "size": len(data)}}}))


class ControllerSim:
    """tb-controller-sim on the loopback of namespace ns."""

    def __init__(self, ns, tmp_path, api_key=None, scripts=None, extra=()):
        self.results = tmp_path / "controller-results.jsonl"
        self.heartbeats = tmp_path / "controller-heartbeats.jsonl"
        cmd = [tool("tb-controller-sim"), "--listen", "127.0.0.1:0", "--results", str(self.results),
               "--heartbeats", str(self.heartbeats)]
        if api_key:
            cmd += ["--api-key", api_key]
        if scripts:
            cmd += ["--scripts", str(scripts)]
        cmd += list(extra)
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        first = self.proc.stdout.readline().strip()
        assert first.startswith("listening on http://"), first
        self.url = first.split(" ", 2)[2]

    def lines(self):
        """Stops the simulator and gives the request lines it printed."""
        self.stop()
        return self.proc.stdout.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


@pytest.fixture
def controller_factory(tmp_path):
    made = []

    def make(ns, **kw):
        c = ControllerSim(ns, tmp_path, **kw)
        made.append(c)
        return c

    yield make
    for c in made:
        c.stop()
