"""Route layers, the per-address limit, the /health endpoint and listener binding."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import tbwire
from conftest import Service, build_request, http, ns_client

RATE_BODY = b'{"ok":false,"error":"rate limit exceeded","retry_after_seconds":60}'


def health_body(r):
    m = re.fullmatch(rb'\{"agent_running":(true|false),"hostname":"(.*)","ok":true,'
                     rb'"recover_version":"1\.3\.31","ts":(\d+),"version":"1\.3\.31"\}\n', r.body)
    assert m, r.body
    assert abs(int(m.group(3)) - time.time()) < 5
    return m.group(1) == b"true", m.group(2)


def test_eleventh_request_is_refused_and_other_addresses_are_not(service, net):
    # A refused content type never reaches the limiter.
    r = http(net.peer, net.srv_ip, "POST", "/recover", {"Content-Type": "text/plain"}, "{}")
    assert (r.status, r.body) == (415, b"content-type must be application/json\n")
    for i in range(10):
        assert http(net.peer, net.srv_ip, "GET", "/health").status == 200, i
    r = http(net.peer, net.srv_ip, "POST", "/recover", {"Content-Type": "application/json"}, "{}")
    assert r.status == 429
    assert r.header("Content-Type") == "application/json"
    assert r.header("Retry-After") == ""
    assert r.body == RATE_BODY and len(r.body) == 67
    assert f"[ratelimit] {net.peer_ip} exceeded 10 req/min on /recover" in service.log()
    assert http(net.far, net.srv_far_ip, "GET", "/health").status == 200
    # Unregistered paths and redirects are not counted or refused.
    assert http(net.peer, net.srv_ip, "GET", "/health/").status == 404


def test_health_reports_agent_state(service_factory, net):
    s = service_factory()
    s.write_config({**s.default_config(), "hostname": "nas<&>01"})
    s.start()
    r = http(net.peer, net.srv_ip, "GET", "/health")
    assert r.header("Content-Type") == "application/json"
    assert health_body(r) == (True, b"nas\\u003c\\u0026\\u003e01")
    assert s.systemctl_calls() == ["is-active tb-agent"]
    for method in ("POST", "HEAD", "PUT"):
        r = http(net.peer, net.srv_ip, method, "/health")
        assert r.status == 405, method
        if method != "HEAD":
            assert r.body == b"method not allowed\n"


def test_health_falls_back_to_the_older_unit_and_to_false(service_factory, net):
    s = service_factory()
    s.fake_systemctl(active=("qrn-agent",))
    s.start()
    assert health_body(http(net.peer, net.srv_ip, "GET", "/health"))[0] is True
    assert s.systemctl_calls() == ["is-active tb-agent", "is-active qrn-agent"]
    s.stop()

    bare = service_factory()
    os.remove(bare.fakebin / "systemctl")
    bare.env["PATH"] = str(bare.fakebin)
    bare.start()
    assert health_body(http(net.peer, net.srv_ip, "GET", "/health"))[0] is False


def signed_health(api_key, ts, sig=None):
    ts = str(ts)
    return {"X-TB-Timestamp": ts, "X-TB-Signature": sig or tbwire.hmac_hex(api_key, f"GET:/health:{ts}")}


def test_header_hmac_on_health_only(service_factory, net):
    s = service_factory(env={"TB_RECOVER_HMAC_ENABLED": "TRUE"}).start()
    assert "[sc3] rate-limit+validation on all routes; header HMAC on /health only" in s.log()
    now = int(time.time())
    cases = [
        ({}, 401, b"missing authentication headers\n"),
        ({"X-TB-Timestamp": "abc", "X-TB-Signature": "00"}, 400, b"invalid timestamp\n"),
        (signed_health(s.api_key, now - 299), 200, None),
        (signed_health(s.api_key, f"+{now + 299}"), 200, None),
        (signed_health(s.api_key, now - 302), 401, b"request expired\n"),
        (signed_health(s.api_key, now, tbwire.hmac_hex(s.api_key, f"GET:/health:{now}").upper()), 401,
         b"unauthorized\n"),
    ]
    for headers, status, body in cases:
        r = http(net.peer, net.srv_ip, "GET", "/health", headers)
        assert r.status == status, (headers, r.raw)
        if body is not None:
            assert r.body == body
    assert f"[auth] HMAC mismatch from {net.peer_ip}:" in s.log()
    # The other routes stay unsigned.
    r = http(net.far, net.srv_far_ip, "GET", "/recover")
    assert r.status == 405


def test_hmac_switch_off_by_default(service):
    assert "[sc3] rate-limit+validation on all routes (set TB_RECOVER_HMAC_ENABLED=true for /health header HMAC)" \
        in service.log()


def test_bind_to_a_named_interface_and_to_loopback(service_factory, net):
    s = service_factory(env={"TB_RECOVER_BIND_INTERFACE": f"  {net.lan_if} "})
    s.start(wait=False)
    s.wait_listening(host=net.srv_ip)
    assert f'[bind] binding to interface "{net.lan_if}" at {net.srv_ip}' in s.log()
    assert http(net.peer, net.srv_ip, "GET", "/health").status == 200
    out = ns_client(net.far, net.srv_far_ip, sends=[build_request("GET", "/health")], timeout=2)
    assert out["bytes"] == b""  # nothing listens on the other link
    s.stop()

    lo = service_factory(env={"TB_RECOVER_BIND_INTERFACE": "lo"})
    lo.start(wait=False)
    lo.wait_listening(host="127.0.0.1")
    assert '[bind] binding to interface "lo" at 127.0.0.1' in lo.log()
    lo.stop()

    missing = service_factory(env={"TB_RECOVER_BIND_INTERFACE": "nosuch0"}).start()
    assert '[bind] interface "nosuch0" not found: ' in missing.log()
    assert "binding to all interfaces" in missing.log()


def test_orphan_holding_the_port_is_killed_and_bystanders_survive(service_factory, net, tmp_path):
    # The hunt sees every process on the machine, whatever its namespace: this test
    # kills any other tb-recover running here, so never run two suites at once.
    orphan = service_factory().start()
    decoy = subprocess.Popen(["bash", "-c", "exec -a tb-recover-lookalike sleep 300"])
    try:
        successor = service_factory()
        successor.logpath = tmp_path / "successor.log"
        successor.start(wait=False)
        successor.wait_log("[bind] recovered after killing orphan PIDs", timeout=20)
        log = successor.log()
        assert "[bind] initial listen failed: " in log and "checking for orphan tb-recover" in log
        assert f"[bind] killed orphan tb-recover PID {orphan.proc.pid}" in log
        assert f"[bind] recovered after killing orphan PIDs [{orphan.proc.pid}]" in log
        assert orphan.proc.wait(timeout=5) == -signal.SIGKILL
        assert decoy.poll() is None, "a process that merely mentions the name must survive"
        assert http(net.peer, net.srv_ip, "GET", "/health").status == 200
    finally:
        decoy.kill()
        decoy.wait()


def test_foreign_process_on_the_port_gives_backoff_lines(service_factory, net):
    holder = subprocess.Popen(["ip", "netns", "exec", net.srv, "python3", "-c",
                               "import socket,time;s=socket.socket();"
                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
                               "s.bind(('0.0.0.0',47778));s.listen();print('ready',flush=True);time.sleep(60)"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        s = service_factory().start(wait=False)
        s.wait_log("will retry in 2s", timeout=10)
        log = s.log()
        assert "[serve] recover server exited unexpectedly (will retry in 1s): listen :47778: " \
               "port held by foreign process: listen tcp :47778: bind: address already in use" in log
    finally:
        holder.kill()
        holder.wait()
