"""tb-peer and tb-controller-sim against the real service.

Capabilities here are issued and relayed by tb-peer itself: the service
accepting them is what shows that the tool's canonical forms and proofs match
the service's. Scope claims are checked against tbwire, written independently."""
import json
import os
import time
import uuid

import pytest

import tbwire
from tools_fixtures import (Artifact, controller_factory, installer_cache, key_file, keygen, peer,  # noqa: F401
                            site_relay_lease)

RELAYER_UUID = "11111111-2222-4333-8444-555555555555"


@pytest.fixture
def keys(tmp_path, service_factory):
    """A running service, its authority key on disk and a relayer key from tb-peer keygen."""
    svc = service_factory()
    svc.authority_file = key_file(tmp_path / "authority.key", svc.authority)
    svc.relayer_file = tmp_path / "relayer.key"
    svc.relayer_pub = keygen(svc.relayer_file)
    return svc


def issue(svc, tmp_path, relayer_ip, *extra, authority=None, target_host=None, name="cap.json"):
    r = peer(None, "issue", "--key", authority or svc.authority_file, "--target-host", target_host or svc.hostname,
             "--target-uuid", svc.agent_id, "--target-ip", svc.net.srv_ip, "--relayer-uuid", RELAYER_UUID,
             "--relayer-host", "relay-01", "--relayer-ip", relayer_ip, "--relayer-key", svc.relayer_file,
             "--org", "7", *extra)
    assert r.returncode == 0, r.stderr
    path = tmp_path / name
    path.write_text(r.stdout)
    return path


def test_keygen_writes_a_private_key_only_its_owner_reads(tmp_path):
    pub = keygen(tmp_path / "k")
    assert len(pub) == 64 and int(pub, 16) >= 0
    assert (tmp_path / "k").stat().st_mode & 0o777 == 0o600
    again = peer(None, "keygen", "--out", tmp_path / "k")
    assert again.returncode == 1 and "exists" in again.stderr
    assert peer(None, "keygen").returncode == 2


def test_issued_capability_restarts_the_agent_once(keys, tmp_path):
    svc = keys.start()
    cap = issue(svc, tmp_path, svc.net.peer_ip)
    doc = json.loads(cap.read_text())
    assert doc["recovery_peer_public_key"] == svc.relayer_pub
    assert doc["recovery_expiry"] - time.time() == pytest.approx(600, abs=5)

    r = peer(svc.net.peer, "recover", "--capability", cap, "--key", svc.relayer_file)
    assert r.returncode == 0, r.stderr + svc.log()
    assert "restart tb-agent" in svc.systemctl_calls()

    replay = peer(svc.net.peer, "recover", "--capability", cap, "--key", svc.relayer_file)
    assert replay.returncode == 1
    assert "HTTP 401: unauthorized recovery capability" in replay.stderr
    svc.wait_log("capability already used")
    assert svc.systemctl_calls().count("restart tb-agent") == 1


def test_recover_refusals(keys, tmp_path):
    svc = keys.start()
    other = tmp_path / "other-authority.key"
    keygen(other)
    now = int(time.time())
    cases = [
        # (issue options, expected service log reason)
        (dict(authority=other), "recovery authority pin mismatch"),
        (dict(edit={"recovery_org_id": 8}), "controller capability signature invalid"),
        (dict(extra=("--expiry", str(now - 5))), "capability scope or expiry is invalid"),
        (dict(target_host="nas-99"), "capability targets another endpoint"),
    ]
    for i, (kw, reason) in enumerate(cases):
        edit = kw.pop("edit", None)
        cap = issue(svc, tmp_path, svc.net.peer_ip, *kw.pop("extra", ()), name=f"cap{i}.json", **kw)
        if edit:
            cap.write_text(json.dumps({**json.loads(cap.read_text()), **edit}))
        r = peer(svc.net.peer, "recover", "--capability", cap, "--key", svc.relayer_file)
        assert r.returncode == 1, (reason, r.stdout, r.stderr)
        assert "HTTP 401" in r.stderr
        svc.wait_log(reason)
    assert not any(c.startswith("restart") for c in svc.systemctl_calls())

    # A capability relayed with a key other than the one it names never leaves the tool.
    wrong = tmp_path / "wrong-relayer.key"
    keygen(wrong)
    cap = issue(svc, tmp_path, svc.net.peer_ip, name="capw.json")
    r = peer(svc.net.peer, "recover", "--capability", cap, "--key", wrong)
    assert r.returncode == 1 and "not the relayer key" in r.stderr


def test_issue_refuses_what_no_target_would_accept(keys, tmp_path):
    svc = keys
    for extra in (("--expires-in", "3601"), ("--operation", "reboot"), ("--operation", "self_rescue"),
                  ("--os-family", "linux"), ("--org", "0")):
        r = peer(None, "issue", "--key", svc.authority_file, "--target-host", "h", "--target-uuid", "u",
                 "--target-ip", "10.0.0.1", "--relayer-uuid", "r", "--relayer-host", "rh", "--relayer-ip",
                 "10.0.0.2", "--relayer-pub", svc.relayer_pub, "--org", "7", *extra)
        assert r.returncode == 2, (extra, r.stderr)


def test_loopback_relay_needs_a_recover_scope_claim(keys, tmp_path):
    svc = keys.start()
    cap = issue(svc, tmp_path, "127.0.0.1")
    base = ["recover", "--capability", cap, "--key", svc.relayer_file, "--server", "127.0.0.1"]
    r = peer(svc.net.srv, *base)
    assert r.returncode == 1 and "HTTP 403: peer not on same subnet" in r.stderr
    wrong = peer(svc.net.srv, *base, "--scope-claim", "--api-key", "not-the-key")
    assert wrong.returncode == 1 and "HTTP 403" in wrong.stderr
    ok = peer(svc.net.srv, *base, "--scope-claim", "--api-key", svc.api_key)
    assert ok.returncode == 0, ok.stderr + svc.log()
    svc.wait_log("relay scope claim accepted from 127.0.0.1")


def test_self_rescue_through_the_controller_simulator(keys, tmp_path, controller_factory):
    svc = keys
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "linux").write_text("echo rescued by the controller script\nexit 0\n")
    ctl = controller_factory(svc.net.srv, api_key=svc.api_key, scripts=scripts)
    cfg = svc.default_config()
    cfg["server_url"] = ctl.url
    svc.write_config(cfg)
    svc.start()

    cap = issue(svc, tmp_path, svc.net.peer_ip, "--operation", "self_rescue", "--os-family", "linux",
                "--target-version", "1.3.31")
    r = peer(svc.net.peer, "self-rescue", "--capability", cap, "--key", svc.relayer_file, timeout=120)
    assert r.returncode == 0, r.stderr + svc.log()
    reply = json.loads(r.stdout)
    assert reply["ok"] is True and "rescued by the controller script" in reply["output_tail"]

    # Asking for another version than the one signed: consumed, then refused.
    cap2 = issue(svc, tmp_path, svc.net.peer_ip, "--operation", "self_rescue", "--os-family", "linux",
                 "--target-version", "1.3.31", name="cap2.json")
    r = peer(svc.net.peer, "self-rescue", "--capability", cap2, "--key", svc.relayer_file,
             "--target-version", "1.3.32")
    assert r.returncode == 1
    assert "HTTP 403: self-rescue selectors do not match signed target platform" in r.stderr
    lines = ctl.lines()
    assert any("GET /api/client/rescue-script/linux -> 200" in l for l in lines), lines


def test_controller_simulator_commands_and_records(net, tmp_path, controller_factory):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "linux").write_text("echo hi\n")
    ctl = controller_factory(net.srv, api_key="k1", scripts=scripts, extra=("--self-rescue", "linux:1.3.31"))
    from conftest import http
    base = ctl.url.split("//")[1]
    host, port = base.split(":")
    port = int(port)
    hb = http(net.srv, host, "POST", "/api/recover/heartbeat", {"X-API-Key": "k1"}, '{"hostname":"h"}', port=port)
    cmd = hb.json()
    assert cmd["action"] == "self_rescue" and cmd["command_id"] == 1 and cmd["os_family"] == "linux"
    assert cmd["target_version"] == "1.3.31" and cmd["server_url"] == ctl.url
    assert http(net.srv, host, "POST", "/api/recover/heartbeat", {"X-API-Key": "k1"}, "{}", port=port).json() == {}
    assert http(net.srv, host, "POST", "/api/recover/heartbeat", {"X-API-Key": "k2"}, "{}", port=port).status == 401
    s = http(net.srv, host, "GET", "/api/client/rescue-script/linux", {"X-API-Key": "k1"}, port=port)
    assert s.status == 200 and s.body == b"echo hi\n"
    for os_name in ("mac", "windows"):
        assert http(net.srv, host, "GET", f"/api/client/rescue-script/{os_name}", {"X-API-Key": "k1"},
                    port=port).status == 404
    res = http(net.srv, host, "POST", "/api/recover/self-rescue-result", {"X-API-Key": "k1"},
               '{"command_id":1,"exit_code":0}', port=port)
    assert res.status == 204
    assert ctl.results.read_text() == '{"command_id":1,"exit_code":0}\n'
    assert ctl.heartbeats.read_text().splitlines()[0] == '{"hostname":"h"}'
    assert len(ctl.lines()) == 7


def test_health_probe_with_and_without_the_header_hmac(service_factory):
    svc = service_factory(env={"TB_RECOVER_HMAC_ENABLED": "true"}).start()
    ok = peer(svc.net.peer, "health", "--server", svc.net.srv_ip, "--api-key", svc.api_key)
    assert ok.returncode == 0, ok.stderr
    assert json.loads(ok.stdout)["hostname"] == svc.hostname
    for extra in ((), ("--api-key", "wrong")):
        r = peer(svc.net.peer, "health", "--server", svc.net.srv_ip, *extra)
        assert r.returncode == 1 and "HTTP 401" in r.stderr
    down = peer(svc.net.peer, "health", "--server", svc.net.srv_ip, "--port", "1")
    assert down.returncode == 1 and "Couldn't connect" in down.stderr


def test_scope_claim_matches_an_independent_signer():
    exp = str(int(time.time()) + 300)
    for expiry in (exp, "+" + exp):
        r = peer(None, "scope-claim", "--api-key", "k-1", "--hostname", "NAS-01", "--scope", "__recover__",
                 "--target", "t-9", "--tier", "same_site", "--expiry", expiry)
        assert r.returncode == 0, r.stderr
        want = tbwire.scope_claim_headers("k-1", "NAS-01", "__recover__", "t-9", "same_site", expiry)
        assert r.stdout == "".join(f"{k}: {v}\n" for k, v in want.items())
    assert peer(None, "scope-claim", "--api-key", "k", "--hostname", "h", "--scope", "s",
                "--tier", "Same_Org").returncode == 2


def test_fetch_installer(service_factory, tmp_path):
    svc = service_factory()
    data = os.urandom(3 * 1024 * 1024 + 17)
    installer_cache(svc.dir, "tb-agent-linux-amd64", data)
    svc.start()
    common = ["fetch-installer", "--api-key", svc.api_key, "--hostname", svc.hostname,
              "--name", "tb-agent-linux-amd64"]
    out = tmp_path / "got.bin"
    r = peer(svc.net.peer, *common, "--server", svc.net.srv_ip, "--out", out)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == data and "version 1.3.31" in r.stdout

    far_out = tmp_path / "far.bin"
    r = peer(svc.net.far, *common, "--server", svc.net.srv_far_ip, "--out", far_out)
    assert r.returncode == 1 and "HTTP 403: caller not on local subnet and no valid scope claim" in r.stderr
    r = peer(svc.net.far, *common, "--server", svc.net.srv_far_ip, "--out", far_out, "--scope-claim")
    assert r.returncode == 0, r.stderr
    assert far_out.read_bytes() == data

    r = peer(svc.net.peer, "fetch-installer", "--api-key", "wrong", "--hostname", svc.hostname, "--name",
             "tb-agent-linux-amd64", "--server", svc.net.srv_ip, "--out", tmp_path / "x.bin")
    assert r.returncode == 1 and "HTTP 403: signature mismatch" in r.stderr

    # The cache's file no longer matches its manifest: nothing is kept.
    (svc.dir / "cache" / "tb-agent-linux-amd64.1.3.31.bin").write_bytes(data[:-1] + b"!")
    bad = tmp_path / "bad.bin"
    r = peer(svc.net.peer, *common, "--server", svc.net.srv_ip, "--out", bad)
    assert r.returncode == 1 and "digest mismatch" in r.stderr
    assert not bad.exists() and not [p for p in tmp_path.iterdir() if ".part." in p.name]


def test_fetch_artifact(service_factory, tmp_path):
    svc = service_factory()
    site_relay_lease(svc.dir)
    art = Artifact(svc.dir, os.urandom(5 * 256 * 1024 + 999), chunk_size=256 * 1024)
    svc.start()

    def fetch(out, *extra, api_key=None, sha=None):
        return peer(svc.net.peer, "fetch-artifact", "--server", svc.net.srv_ip, "--api-key", api_key or svc.api_key,
                    "--hostname", svc.hostname, "--artifact", art.id, "--chunks", art.count,
                    "--sha256", (sha or art.sha256).upper(), "--out", out, "--parallel", "3", *extra)

    out = tmp_path / "artifact.bin"
    r = fetch(out)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == art.data
    assert r.stderr.count("verified") == art.count

    # A grant made elsewhere (here: independently of the tool, as a controller would) is used as given.
    tid, expiry = str(uuid.uuid4()), int(time.time()) + 600
    grant = tbwire.hmac_hex(svc.api_key, "|".join([tid, art.id, svc.hostname, "peer-7", art.sha256,
                                                    str(art.count), str(expiry)]))
    given = tmp_path / "given.bin"
    r = fetch(given, "--grant", grant.upper(), "--grant-expiry", expiry, "--transfer-id", tid, "--target", "peer-7")
    assert r.returncode == 0, r.stderr
    assert given.read_bytes() == art.data
    r = fetch(tmp_path / "g2.bin", "--grant", grant, "--grant-expiry", expiry + 1, "--transfer-id", tid,
              "--target", "peer-7")
    assert r.returncode == 1 and "HTTP 403: invalid site relay grant" in r.stderr

    for kw, msg in ((dict(api_key="wrong"), "HTTP 403: invalid site relay grant"),
                    (dict(sha="ab" * 32), "HTTP 403: invalid site relay grant")):
        r = fetch(tmp_path / "x.bin", **kw)
        assert r.returncode == 1 and msg in r.stderr and "retrying" not in r.stderr

    # A chunk changed on the relay's disk: refused there, retried here, then given up.
    art.chunk_path(3).write_bytes(b"tampered" + art.chunk_path(3).read_bytes()[8:])
    tampered = tmp_path / "tampered.bin"
    r = fetch(tampered, "--retries", "1")
    assert r.returncode == 1
    assert "HTTP 409: artifact chunk integrity failure" in r.stderr and "retrying (attempt 2)" in r.stderr
    assert not tampered.exists() and not [p for p in tmp_path.iterdir() if ".part." in p.name]

    site_relay_lease(svc.dir, expires_in=-1)
    r = fetch(tmp_path / "y.bin")
    assert r.returncode == 1 and "HTTP 503: site relay inactive" in r.stderr
