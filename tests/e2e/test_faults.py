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
from conftest import IP, bin_dir, build_request, http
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
