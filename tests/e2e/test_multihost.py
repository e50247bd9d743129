"""One site relay and eight peers, each host in a network namespace of its own on
one bridge (the bridge in a namespace of its own too); every peer fetches the same
64 MiB artifact from the relay with tb-peer at once. Plus a peer on another subnet
that gets an installer only with a scope claim. Throughput and the relay's peak
RSS are printed, not asserted."""
import hashlib
import os
import secrets
import subprocess
import time

import pytest

from conftest import Service, sh
from tools_fixtures import Artifact, installer_cache, peer, site_relay_lease, tool

PEERS = 8
ARTIFACT_BYTES = 64 << 20


class Site:
    """The bridge namespace, the relay (10.78.0.1/24), peers 10.78.0.11.. and a
    far host 10.79.0.2 on the same segment but another subnet."""

    def __init__(self):
        t = secrets.token_hex(3)
        self.tag = t
        self.bridge = f"tbmb{t}"
        self.namespaces = [self.bridge]
        sh("ip", "netns", "add", self.bridge)
        sh("ip", "-n", self.bridge, "link", "set", "lo", "up")
        sh("ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.bridge, "link", "set", "br0", "up")
        self.srv = self.host("r", "10.78.0.1/24")
        self.srv_ip = "10.78.0.1"
        self.peers = [self.host(f"p{i}", f"10.78.0.{11 + i}/24") for i in range(PEERS)]
        self.far = self.host("f", "10.79.0.2/24")
        # The far host and the relay reach each other on the segment, across subnets.
        sh("ip", "-n", self.far, "route", "add", "10.78.0.1/32", "dev", f"m{t}fh")
        sh("ip", "-n", self.srv, "route", "add", "10.79.0.2/32", "dev", f"m{t}rh")

    def host(self, name, cidr):
        ns = f"tbm{self.tag}{name}"
        sh("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        here, there = f"m{self.tag}{name}h", f"m{self.tag}{name}b"
        sh("ip", "link", "add", here, "type", "veth", "peer", "name", there)
        sh("ip", "link", "set", here, "netns", ns)
        sh("ip", "link", "set", there, "netns", self.bridge)
        sh("ip", "-n", self.bridge, "link", "set", there, "master", "br0")
        sh("ip", "-n", self.bridge, "link", "set", there, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", cidr, "dev", here)
        sh("ip", "-n", ns, "link", "set", here, "up")
        return ns

    def close(self):
        for ns in reversed(self.namespaces):
            sh("ip", "netns", "del", ns, check=False)


@pytest.fixture
def site():
    s = Site()
    yield s
    s.close()


@pytest.fixture
def relay(site, tmp_path):
    svc = Service(site, tmp_path)
    yield svc
    svc.stop()


def vm(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) // 1024  # MiB
    return 0


@pytest.fixture
def big_files(tmp_path):
    """Removes the 64 MiB copies afterwards, so kept test directories stay small."""
    yield
    for p in tmp_path.rglob("*"):
        if p.is_file() and (p.suffix in (".bin", ".chunk")):
            p.unlink()


def test_eight_peers_fetch_one_artifact_from_the_site_relay(site, relay, tmp_path, capsys, big_files):
    site_relay_lease(relay.dir)
    art = Artifact(relay.dir, os.urandom(ARTIFACT_BYTES))
    relay.start()
    rss_before = vm(relay.proc.pid, "VmRSS")

    outs = [tmp_path / f"peer{i}.bin" for i in range(PEERS)]
    start = time.monotonic()
    procs = [subprocess.Popen(["ip", "netns", "exec", ns, tool("tb-peer"), "fetch-artifact",
                               "--server", site.srv_ip, "--api-key", relay.api_key, "--hostname", relay.hostname,
                               "--artifact", art.id, "--chunks", str(art.count), "--sha256", art.sha256,
                               "--out", str(out), "--parallel", "4"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for ns, out in zip(site.peers, outs)]
    results = [p.communicate(timeout=120) + (p.returncode,) for p in procs]
    elapsed = time.monotonic() - start
    peak = vm(relay.proc.pid, "VmHWM")

    for out_text, err, rc in results:
        assert rc == 0, err[-2000:]
    for out in outs:
        assert out.stat().st_size == ARTIFACT_BYTES
        with open(out, "rb") as f:
            assert hashlib.file_digest(f, "sha256").hexdigest() == art.sha256
    total = PEERS * ARTIFACT_BYTES / (1 << 20)
    with capsys.disabled():
        print(f"\n[multihost] {PEERS} peers x {ARTIFACT_BYTES >> 20} MiB in {elapsed:.2f} s: "
              f"{total / elapsed:.1f} MiB/s total; relay RSS {rss_before} MiB before, peak (VmHWM) {peak} MiB")


def test_peer_on_another_subnet_needs_a_scope_claim(site, relay, tmp_path):
    data = os.urandom(1 << 20)
    installer_cache(relay.dir, "tb-agent-linux-amd64", data)
    relay.start()
    args = ["fetch-installer", "--server", site.srv_ip, "--api-key", relay.api_key, "--hostname", relay.hostname,
            "--name", "tb-agent-linux-amd64"]
    out = tmp_path / "far.bin"
    r = peer(site.far, *args, "--out", out)
    assert r.returncode == 1 and "HTTP 403: caller not on local subnet and no valid scope claim" in r.stderr
    assert not out.exists()
    r = peer(site.far, *args, "--out", out, "--scope-claim")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == data
    # A peer on the relay's own subnet needs none.
    near = tmp_path / "near.bin"
    r = peer(site.peers[0], *args, "--out", near)
    assert r.returncode == 0, r.stderr
    assert near.read_bytes() == data
