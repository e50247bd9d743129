"""The real binary under faults: killed at random moments while it writes its records,
a full installation directory, a systemctl that never returns, a controller that
never answers."""
import json
import os
import random
import signal
import subprocess
import threading
import time

import pytest

import tbwire
from conftest import IP, build_request, http, ns_client
from fault_fixtures import add_peer_addresses, agent_factory, restart  # noqa: F401
from tools_fixtures import installer_cache, tool

JSON = {"Content-Type": "application/json"}
LEDGER = "recovery-capability-replay.json"
RESCUE_COUNTER = "tb-recover-rescue-attempts.json"
INSTALLER_COUNTER = "tb-recover-cached-installer-attempts.json"
INSTALLER = "tb-agent-linux-amd64"


class Capabilities:
    """Recover capabilities signed here; each remembers its source address so it can be
    presented again later, re-signed by its relayer with a fresh timestamp."""

    def __init__(self, service):
        self.s = service
        self.made = {}  # id -> (relayer, peer_ip, expiry)

    def new(self, peer_ip):
        relayer = tbwire.Key.generate()
        req = tbwire.make_request(self.s.authority, relayer, target_host=self.s.hostname,
                                  target_uuid=self.s.agent_id, target_ip="10.77.1.1", peer_ip=peer_ip)
        self.made[req["recovery_capability_id"]] = (relayer, peer_ip, req["recovery_expiry"])
        return req

    def again(self, cap_id):
        relayer, peer_ip, expiry = self.made[cap_id]
        return tbwire.make_request(self.s.authority, relayer, target_host=self.s.hostname,
                                   target_uuid=self.s.agent_id, target_ip="10.77.1.1", peer_ip=peer_ip,
                                   cap_id=cap_id, expiry=expiry)

    def source(self, cap_id):
        return self.made[cap_id][1]


def recover_bytes(req):
    return build_request("POST", "/recover", JSON, tbwire.body(req))


def json_file(path):
    """The decoded document, or None when the file is absent. Fails on anything half-written."""
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    return json.loads(text)


def check_ledger(path):
    doc = json_file(path)
    if doc is None:
        return {}
    assert isinstance(doc, dict), doc
    assert all(isinstance(v, int) and not isinstance(v, bool) for v in doc.values()), doc
    return doc


def check_counter(path):
    doc = json_file(path)
    if doc is None:
        return []
    assert list(doc) == ["attempts"], doc
    assert all(isinstance(t, int) for t in doc["attempts"]), doc
    return doc["attempts"]


def rescue_body(s, peer_ip):
    req = tbwire.make_request(s.authority, tbwire.Key.generate(), target_host=s.hostname, target_uuid=s.agent_id,
                              target_ip="10.77.1.1", peer_ip=peer_ip, operation="self_rescue",
                              os_family="linux", target_version="1.3.32")
    return build_request("POST", "/self-rescue", JSON, json.dumps({**req, "os_family": "linux",
                                                                   "target_version": "1.3.32"}))


def installer_bytes(s):
    ts = str(int(time.time()))
    sig = tbwire.hmac_hex(s.api_key, "|".join([s.hostname, ts, INSTALLER]))
    return build_request("GET", f"/cached-installer/{INSTALLER}", {"X-TB-Timestamp": ts, "X-TB-Signature": sig})


@pytest.fixture
def controller_sim(net, tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "linux").write_text("echo rescued\n")
    p = subprocess.Popen([IP, "netns", "exec", net.srv, tool("tb-controller-sim"), "--listen", "127.0.0.1:0",
                          "--scripts", str(scripts)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = p.stdout.readline().strip()
    assert first.startswith("listening on http://"), first
    # Drain its request lines so it never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    yield first.split(" ", 2)[2]
    os.kill(p.pid, signal.SIGKILL)
    p.wait()


def test_sigkill_while_claims_and_counters_are_written(service_factory, agent_factory, controller_sim, net):
    """At least 200 kills at random moments while capabilities are claimed and the two attempt
    counters are written: every record is always a whole document, and no capability that was
    claimed (answered 200, or found in the ledger) is ever accepted again."""
    addrs = add_peer_addresses(net)
    s = service_factory()
    s.write_config({**s.default_config(), "server_url": controller_sim + "/"})
    installer_cache(s.dir, INSTALLER, b"installer-bytes" * 100)
    caps = Capabilities(s)
    client = agent_factory(net.peer)
    s.start(wait=False)
    assert client.wait_listen(net.srv_ip), s.log()

    claimed, seen_again = set(), set()
    accepted_total, represented, rescue_admitted = 0, 0, 0
    rng = random.Random(int(time.time()))
    cursor = 0
    kills = 0
    t_start = time.monotonic()
    rescue_since_reset = 0

    def next_addrs(n):
        nonlocal cursor
        out = [addrs[(cursor + k) % len(addrs)] for k in range(n)]
        cursor += n
        return out

    while kills < 200:
        fresh = [caps.new(a) for a in next_addrs(6)]
        recheck = rng.sample(sorted(claimed - seen_again), min(3, len(claimed - seen_again)))
        side = next_addrs(2)
        reqs = [(r["recovery_peer_ip"], recover_bytes(r)) for r in fresh]
        reqs += [(caps.source(c), recover_bytes(caps.again(c))) for c in recheck]
        reqs += [(side[0], rescue_body(s, side[0])), (side[1], installer_bytes(s))]

        pid = s.proc.pid
        killer = threading.Timer(rng.uniform(0, 0.25), os.kill, (pid, signal.SIGKILL))
        killer.start()
        replies = client.batch(net.srv_ip, reqs, timeout=10)
        killer.join()
        s.stop()
        kills += 1

        for req, (resp, _) in zip(fresh, replies[:6]):
            if resp is None:
                continue
            assert resp.status == 200, resp.raw
            claimed.add(req["recovery_capability_id"])
            accepted_total += 1
        for cap_id, (resp, _) in zip(recheck, replies[6:6 + len(recheck)]):
            if resp is None:
                continue
            assert (resp.status, resp.body) == (401, b"unauthorized recovery capability\n"), (cap_id, resp.raw)
            seen_again.add(cap_id)
            represented += 1
        rescue_resp = replies[-2][0]
        if rescue_resp is not None and rescue_resp.status == 200:
            rescue_admitted += 1
            rescue_since_reset += 1

        ledger = check_ledger(s.dir / LEDGER)
        assert claimed <= set(ledger), claimed - set(ledger)  # an answered claim is on disk
        claimed |= set(ledger) & set(caps.made)  # the ledger also holds the rescue capabilities
        attempts = check_counter(s.dir / RESCUE_COUNTER)
        assert len(attempts) >= rescue_since_reset, (attempts, rescue_since_reset)
        if len(attempts) >= 3:  # keep the daily budget open for the next rounds
            (s.dir / RESCUE_COUNTER).unlink()
            rescue_since_reset = 0
        if len(check_counter(s.dir / INSTALLER_COUNTER)) >= 9:
            (s.dir / INSTALLER_COUNTER).unlink()
        restart(s, client, net.srv_ip)

    # Every claimed capability once more, after the last restart, ten per source address at most.
    pending = sorted(claimed - seen_again)
    while pending:
        per_addr, round_ids, rest = {}, [], []
        for c in pending:
            a = caps.source(c)
            if per_addr.get(a, 0) < 10:
                per_addr[a] = per_addr.get(a, 0) + 1
                round_ids.append(c)
            else:
                rest.append(c)
        replies = client.batch(net.srv_ip, [(caps.source(c), recover_bytes(caps.again(c))) for c in round_ids],
                               timeout=30)
        for c, (resp, err) in zip(round_ids, replies):
            assert resp is not None, err
            assert (resp.status, resp.body) == (401, b"unauthorized recovery capability\n"), (c, resp.raw)
            represented += 1
        pending = rest
        if pending:
            s.stop()
            restart(s, client, net.srv_ip)

    reasons = [l.rsplit(": ", 1)[1] for l in s.log_lines() if l.startswith("[recover] capability rejected from")]
    assert reasons and set(reasons) == {"capability already used"}, set(reasons)
    print(f"\n{kills} kills in {time.monotonic() - t_start:.0f} s: {accepted_total} claims answered 200, "
          f"{len(claimed)} claimed in all, {represented} presented again and refused, "
          f"{rescue_admitted} rescues admitted")
    assert accepted_total > 0 and rescue_admitted > 0


@pytest.fixture
def tiny_install_dir(tmp_path):
    """A 64 KiB tmpfs; mounted over a directory by mount_over(), unmounted afterwards."""
    mounted = []

    def mount_over(d):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", str(d)], check=True)
        mounted.append(d)

    yield mount_over
    for d in mounted:
        subprocess.run(["umount", "-l", str(d)], check=False)


def fill(d, name="filler"):
    """Writes into d until the file system is full; returns the file."""
    p = d / name
    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for chunk in (b"x" * 4096, b"x"):
            while True:
                try:
                    os.write(fd, chunk)
                except OSError as e:
                    assert e.errno == 28, e
                    break
    finally:
        os.close(fd)
    return p


def test_full_disk_fails_closed_and_keeps_serving(service_factory, tiny_install_dir, net):
    s = service_factory(config=False)
    tiny_install_dir(s.dir)
    s.write_config(s.default_config())
    s.start()
    # A leftover temporary ledger lets the next claim reuse its block, so that the one after
    # it, the rescue counter, is the write that finds the disk full.
    (s.dir / (LEDGER + ".tmp")).write_text("{}")
    filler = fill(s.dir)

    rescue = tbwire.make_request(s.authority, tbwire.Key.generate(), target_host=s.hostname,
                                 target_uuid=s.agent_id, target_ip="10.77.1.1", peer_ip=net.peer_ip,
                                 operation="self_rescue", os_family="linux", target_version="1.3.32")
    r = http(net.peer, net.srv_ip, "POST", "/self-rescue", JSON,
             json.dumps({**rescue, "os_family": "linux", "target_version": "1.3.32"}))
    assert r.status == 429, r.raw
    reply = r.json()
    assert reply["ok"] is False and reply["retry_after_seconds"] == 3600
    assert reply["error"].startswith("could not persist rescue attempt: "), reply
    assert "no space left on device" in reply["error"].lower(), reply
    assert not (s.dir / RESCUE_COUNTER).exists()
    assert list(check_ledger(s.dir / LEDGER)) == [rescue["recovery_capability_id"]]

    # No room for the ledger either: the claim fails closed and the capability stays usable.
    relayer = tbwire.Key.generate()
    cap = dict(target_host=s.hostname, target_uuid=s.agent_id, target_ip="10.77.1.1", peer_ip=net.peer_ip,
               cap_id="cap-disk-full", expiry=int(time.time()) + 600)
    r = http(net.peer, net.srv_ip, "POST", "/recover", JSON, tbwire.body(tbwire.make_request(s.authority, relayer,
                                                                                              **cap)))
    assert (r.status, r.body) == (401, b"unauthorized recovery capability\n")
    assert s.log_lines()[-1].endswith("(target=nas-01): capability already used"), s.log()
    assert "restart tb-agent" not in s.systemctl_calls()
    assert http(net.peer, net.srv_ip, "GET", "/health").json()["ok"] is True
    assert list(check_ledger(s.dir / LEDGER)) == [rescue["recovery_capability_id"]]

    filler.unlink()
    r = http(net.peer, net.srv_ip, "POST", "/recover", JSON, tbwire.body(tbwire.make_request(s.authority, relayer,
                                                                                              **cap)))
    assert r.status == 200, r.raw
    assert set(check_ledger(s.dir / LEDGER)) == {rescue["recovery_capability_id"], "cap-disk-full"}
    assert s.proc.poll() is None


def hanging_systemctl(s, tmp_path):
    """Every systemctl call records its pid and then never returns."""
    pids = tmp_path / "systemctl.pids"
    p = s.fakebin / "systemctl"
    p.write_text(f"#!/bin/sh\necho $$ \"$@\" >> {pids}\nexec sleep 3600\n")
    p.chmod(0o755)
    return pids


def test_hanging_systemctl_holds_only_its_own_requests(service_factory, net, tmp_path):
    s = service_factory()
    pids = hanging_systemctl(s, tmp_path)
    s.start()
    try:
        for _ in range(3):
            out = ns_request(net.peer, net.srv_ip, build_request("GET", "/health"), timeout=2)
            assert out["bytes"] == b"" and not out["closed"], out
        assert len(pids.read_text().splitlines()) == 3
        cases = [("GET", "/nothing-here", 404), ("GET", "/recover", 405), ("GET", "/self-rescue", 405),
                 ("GET", "/cached-installer", 301), ("POST", "/recover", 400)]
        for method, path, status in cases:
            t0 = time.monotonic()
            r = http(net.peer, net.srv_ip, method, path, JSON if method == "POST" else None, b"{")
            assert r.status == status, (path, r.raw)
            assert time.monotonic() - t0 < 5, path
        assert s.proc.poll() is None
    finally:
        s.stop()
        for line in pids.read_text().splitlines() if pids.exists() else []:
            try:
                os.kill(int(line.split()[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass


def ns_request(ns, host, data, timeout):
    return ns_client(ns, host, sends=[data], timeout=timeout)


@pytest.fixture
def silent_controller(net):
    """Accepts connections on the server's loopback and never says a word."""
    code = ("import socket,time\n"
            "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('127.0.0.1',0));s.listen(64);print(s.getsockname()[1],flush=True)\n"
            "held=[]\n"
            "while True: held.append(s.accept())\n")
    p = subprocess.Popen([IP, "netns", "exec", net.srv, "/usr/bin/python3", "-c", code], stdout=subprocess.PIPE,
                         text=True)
    port = int(p.stdout.readline())
    yield f"http://127.0.0.1:{port}/"
    os.kill(p.pid, signal.SIGKILL)
    p.wait()


def test_silent_controller_times_out_the_rescue_download(service_factory, silent_controller, net, tmp_path):
    # Takes a minute: the rescue script download has a 60 s overall limit.
    s = service_factory()
    s.write_config({**s.default_config(), "server_url": silent_controller})
    s.start()
    req = tbwire.make_request(s.authority, tbwire.Key.generate(), target_host=s.hostname, target_uuid=s.agent_id,
                              target_ip="10.77.1.1", peer_ip=net.peer_ip, operation="self_rescue",
                              os_family="linux", target_version="1.3.32")
    result = {}

    def rescue():
        t0 = time.monotonic()
        result["r"] = http(net.peer, net.srv_ip, "POST", "/self-rescue", JSON,
                           json.dumps({**req, "os_family": "linux", "target_version": "1.3.32"}), timeout=150)
        result["elapsed"] = time.monotonic() - t0

    t = threading.Thread(target=rescue)
    t.start()
    addrs = add_peer_addresses(net, 10, 30)
    probes = 0
    while t.is_alive():
        out = ns_client_bound(net, addrs[probes % len(addrs)], build_request("GET", "/health"))
        assert b'"ok":true' in out["bytes"], out
        probes += 1
        t.join(3)
    assert probes >= 10
    assert 55 <= result["elapsed"] <= 130, result["elapsed"]
    r = result["r"]
    assert r.status == 200, r.raw
    reply = r.json()
    assert reply["ok"] is False and reply["exit_code"] == -1 and reply["error"], reply
    print("\nsilent controller:", reply["error"])
    assert s.proc.poll() is None


def ns_client_bound(net, addr, data):
    return ns_client(net.peer, net.srv_ip, sends=[data], timeout=10, bind=addr)
