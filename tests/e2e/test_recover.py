"""Guarded restart through POST /recover, signed for real by keys made here."""
import json
import os
import shutil
import threading
import time

import tbwire
from conftest import http

JSON = {"Content-Type": "application/json"}


def capability(s, peer_ip, **kw):
    relayer = kw.pop("relayer", None) or tbwire.Key.generate()
    return tbwire.make_request(s.authority, relayer, target_host=s.hostname, target_uuid=s.agent_id,
                               target_ip="10.77.1.1", peer_ip=peer_ip, **kw)


def post(net_ns, host, req, headers=None):
    return http(net_ns, host, "POST", "/recover", {**JSON, **(headers or {})}, tbwire.body(req))


def test_same_subnet_peer_restarts_the_agent_once(service, net):
    req = capability(service, net.peer_ip)
    r = post(net.peer, net.srv_ip, req)
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert r.body == b'{"message":"agent restart completed through systemd","ok":true,"restart_initiated":true}\n'
    assert "restart tb-agent" in service.systemctl_calls()
    assert f"[recover] restart requested by {net.peer_ip}:" in service.log()

    r = post(net.peer, net.srv_ip, req)
    assert (r.status, r.body) == (401, b"unauthorized recovery capability\n")
    assert "capability already used" in service.log()
    ledger = json.loads((service.dir / "recovery-capability-replay.json").read_text())
    assert ledger == {req["recovery_capability_id"]: req["recovery_expiry"]}
    assert oct(os.stat(service.dir / "recovery-capability-replay.json").st_mode & 0o777) == "0o600"


def test_callers_off_the_subnet_need_a_recover_scope_claim(service, net):
    # Routed caller: refused without a claim, refused with a claim for another scope.
    req = capability(service, net.far_ip)
    r = post(net.far, net.srv_far_ip, req)
    assert (r.status, r.body) == (403, b"peer not on same subnet\n")
    assert f"[recover] rejected non-subnet peer {net.far_ip} for host nas-01 (no relay scope claim)" in service.log()
    other = tbwire.scope_claim_headers(service.api_key, service.hostname, "agent.bin")
    assert post(net.far, net.srv_far_ip, req, other).status == 403
    claim = tbwire.scope_claim_headers(service.api_key, service.hostname, "__recover__")
    r = post(net.far, net.srv_far_ip, req, claim)
    assert r.status == 200, r.raw
    assert f"[recover] relay scope claim accepted from {net.far_ip} for host nas-01" in service.log()


def test_loopback_caller_needs_a_claim_too(service, net):
    req = capability(service, "127.0.0.1")
    assert post(net.srv, "127.0.0.1", req).status == 403
    claim = tbwire.scope_claim_headers(service.api_key, service.hostname, "__recover__")
    assert post(net.srv, "127.0.0.1", req, claim).status == 200


def test_stale_request_is_refused_first_and_leaves_the_capability_usable(service, net):
    relayer = tbwire.Key.generate()
    stale = capability(service, net.peer_ip, relayer=relayer, ts=int(time.time()) - 121, cap_id="cap-stale")
    r = post(net.peer, net.srv_ip, stale)
    assert (r.status, r.body) == (401, b"request expired\n")
    fresh = capability(service, net.peer_ip, relayer=relayer, cap_id="cap-stale")
    assert post(net.peer, net.srv_ip, fresh).status == 200


def test_restart_falls_back_to_the_older_unit_and_reports_failures(service_factory, net):
    s = service_factory()
    s.fake_systemctl(restart_ok=("qrn-agent",))
    s.start()
    assert post(net.peer, net.srv_ip, capability(s, net.peer_ip)).status == 200
    assert s.systemctl_calls()[-2:] == ["restart tb-agent", "restart qrn-agent"]

    s.fake_systemctl(restart_ok=())
    r = post(net.peer, net.srv_ip, capability(s, net.peer_ip))
    assert r.status == 500
    assert r.json() == {"ok": False, "error": "systemctl restart tb-agent: exit status 5 (Failed to restart "
                        "tb-agent.service: Unit tb-agent.service not found.); qrn-agent: exit status 5 (Failed "
                        "to restart qrn-agent.service: Unit qrn-agent.service not found.)"}
    assert "[recover] restart failed: systemctl restart tb-agent: exit status 5" in s.log()

    os.remove(s.fakebin / "systemctl")
    s.stop()
    bare = service_factory()
    os.remove(bare.fakebin / "systemctl")
    bare.env["PATH"] = str(bare.fakebin)
    bare.start()
    r = post(net.peer, net.srv_ip, capability(bare, net.peer_ip))
    assert r.status == 500
    missing = 'exec: \\"systemctl\\": executable file not found in $PATH'
    assert r.body.decode() == ('{"error":"systemctl restart tb-agent: ' + missing + ' (); qrn-agent: ' + missing +
                               ' ()","ok":false}\n')


def test_ten_parallel_copies_restart_once(service, net):
    req = capability(service, net.peer_ip)
    results = []

    def send():
        results.append(post(net.peer, net.srv_ip, req).status)

    threads = [threading.Thread(target=send) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [200] + [401] * 9
    assert service.systemctl_calls().count("restart tb-agent") == 1


def package_service(service_factory, tmp_path, wrapper_body, mode=0o755):
    pkg = tmp_path / "pkg"
    (pkg / "bin").mkdir(parents=True)
    wrapper = pkg / "bin" / "tollbrook-backup.sh"
    wrapper.write_text(wrapper_body)
    wrapper.chmod(mode)
    agent = tmp_path / "tb-agent-demo"
    shutil.copy("/bin/sleep", agent)
    s = service_factory(env={"SYNOPKG_PKGNAME": " TollbrookBackup ", "SYNOPKG_PKGDEST": str(pkg)})
    return s, wrapper, agent


def test_package_runtime_refuses_while_the_agent_runs(service_factory, net, tmp_path):
    s, wrapper, agent = package_service(service_factory, tmp_path, "#!/bin/sh\nexit 0\n")
    import subprocess
    live = subprocess.Popen([str(agent), "300"])
    try:
        (s.dir / "tb-agent.pid").write_text(f"{live.pid}\n")
        s.start()
        r = post(net.peer, net.srv_ip, capability(s, net.peer_ip))
        assert r.status == 409
        assert r.json() == {"code": "GUARDED_RESCUE_REQUIRED", "ok": False, "restart_initiated": False,
                            "error": "Synology package agent is already running; guarded self-rescue is "
                                     "required for forced repair"}
        assert (s.dir / "tb-agent.pid").read_text() == f"{live.pid}\n"
    finally:
        live.kill()
        live.wait()


def test_package_runtime_starts_the_agent_through_its_wrapper(service_factory, net, tmp_path):
    s, wrapper, agent = package_service(service_factory, tmp_path, "")
    wrapper.write_text(f"#!/bin/sh\nexec {agent} 300\n")
    s.start()
    r = post(net.peer, net.srv_ip, capability(s, net.peer_ip))
    assert r.status == 200, r.raw
    assert r.json()["message"] == "Synology package agent started and verified running"
    pid = int((s.dir / "tb-agent.pid").read_text())
    assert (s.dir / "tb-agent.pid").read_text() == f"{pid}\n"
    assert os.readlink(f"/proc/{pid}/exe").endswith("tb-agent-demo")
    os.kill(pid, 9)


def test_package_runtime_wrapper_problems(service_factory, net, tmp_path):
    s, wrapper, agent = package_service(service_factory, tmp_path, "#!/bin/sh\nexit 0\n", mode=0o644)
    s.start()
    r = post(net.peer, net.srv_ip, capability(s, net.peer_ip))
    assert r.status == 500
    assert r.json()["error"] == f"Synology agent wrapper unavailable at {wrapper}"
    assert not (s.dir / "tb-agent.log").exists()

    wrapper.chmod(0o755)
    t0 = time.monotonic()
    r = post(net.peer, net.srv_ip, capability(s, net.peer_ip), )
    assert r.json()["error"] == "Synology package agent did not stay running"
    assert 4 <= time.monotonic() - t0 <= 9
    pid = int((s.dir / "tb-agent.pid").read_text())
    assert not os.path.exists(f"/proc/{pid}"), "the exited wrapper must be reaped"
