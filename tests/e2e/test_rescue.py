"""Self-rescue through POST /self-rescue and through the controller's heartbeat, against a
controller simulator on the server's loopback."""
import json
import subprocess
import threading
import time

import pytest

import tbwire
from conftest import IP, bin_dir, http

JSON = {"Content-Type": "application/json"}
SIM_PORT = 18080


@pytest.fixture
def controller(net, tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    results, beats = tmp_path / "results.jsonl", tmp_path / "heartbeats.jsonl"
    procs = []

    def start(*extra):
        p = subprocess.Popen([IP, "netns", "exec", net.srv, str(bin_dir() / "tb-controller-sim"),
                              "--listen", f"127.0.0.1:{SIM_PORT}", "--scripts", str(scripts),
                              "--results", str(results), "--heartbeats", str(beats), *extra],
                             stdout=subprocess.PIPE, text=True)
        assert "listening on" in p.stdout.readline()
        procs.append(p)
        return p

    class Sim:
        pass

    sim = Sim()
    sim.start, sim.scripts, sim.results, sim.beats = start, scripts, results, beats
    sim.url = f"http://127.0.0.1:{SIM_PORT}"
    yield sim
    for p in procs:
        p.kill()
        p.wait()


def rescue_service(service_factory, controller, **kw):
    s = service_factory(**kw)
    s.write_config({**s.default_config(), "server_url": controller.url + "/"})
    return s


def rescue_request(s, peer_ip, os_family="linux", version="1.3.32", body_os=None, body_version=None, **kw):
    req = tbwire.make_request(s.authority, tbwire.Key.generate(), target_host=s.hostname, target_uuid=s.agent_id,
                              target_ip="10.77.1.1", peer_ip=peer_ip, operation="self_rescue",
                              os_family=os_family, target_version=version, **kw)
    body = dict(req)
    if body_os is not False:
        body["os_family"] = os_family if body_os is None else body_os
    if body_version is not False:
        body["target_version"] = version if body_version is None else body_version
    return req, body


def post(ns, host, body):
    return http(ns, host, "POST", "/self-rescue", JSON, json.dumps(body), timeout=60)


def test_peer_triggered_rescue_reports_the_script_result(service_factory, controller, net):
    (controller.scripts / "linux").write_text("echo 'rescued <ok> & done'; exit 3\n")
    controller.start()
    s = rescue_service(service_factory, controller).start()
    _, body = rescue_request(s, net.peer_ip)
    r = post(net.peer, net.srv_ip, body)
    assert r.status == 200, r.raw
    reply = r.json()
    assert reply["ok"] is False and reply["exit_code"] == 3 and "error" not in reply
    assert reply["output_tail"] == "rescued <ok> & done\n"
    assert b"\\u003cok\\u003e \\u0026" in r.body
    for k in ("started_at", "finished_at"):
        assert reply[k].endswith("Z") and "." not in reply[k]
    assert f"[self-rescue] triggered by peer {net.peer_ip}:" in s.log()
    counter = json.loads((s.dir / "tb-recover-rescue-attempts.json").read_text())
    assert len(counter["attempts"]) == 1


def test_only_local_ipv4_callers_and_exact_selectors(service_factory, controller, net):
    controller.start()
    s = rescue_service(service_factory, controller).start()
    claim = tbwire.scope_claim_headers(s.api_key, s.hostname, "__recover__")
    for ns, host, peer_ip in [(net.srv, "127.0.0.1", "127.0.0.1"), (net.far, net.srv_far_ip, net.far_ip)]:
        _, body = rescue_request(s, peer_ip)
        r = http(ns, host, "POST", "/self-rescue", {**JSON, **claim}, json.dumps(body))
        assert (r.status, r.body) == (403, b"caller not on local subnet\n"), host
    assert f"[self-rescue] reject {net.far_ip}: not in local subnet" in s.log()

    _, body = rescue_request(s, net.peer_ip, body_os="Linux")
    assert post(net.peer, net.srv_ip, body).body == b"invalid os_family\n"

    # Missing target_version is refused before the capability is looked at...
    req, body = rescue_request(s, net.peer_ip, body_version=False)
    r = post(net.peer, net.srv_ip, body)
    assert (r.status, r.body) == (400, b"missing target_version\n")
    # ...so the same capability still works afterwards (no script: ok false, but admitted).
    r = post(net.peer, net.srv_ip, {**req, "os_family": "linux", "target_version": "1.3.32"})
    assert r.status == 200 and r.json()["exit_code"] == -1

    # A capability signed for windows passes validation and is then refused, consumed.
    req, body = rescue_request(s, net.peer_ip, os_family="windows")
    r = post(net.peer, net.srv_ip, body)
    assert (r.status, r.body) == (403, b"self-rescue selectors do not match signed target platform\n")
    assert post(net.peer, net.srv_ip, body).body == b"unauthorized recovery capability\n"


def test_single_flight_and_daily_budget(service_factory, controller, net):
    (controller.scripts / "linux").write_text("sleep 3; echo done\n")
    controller.start()
    s = rescue_service(service_factory, controller).start()
    first = {}

    def slow():
        first["r"] = post(net.peer, net.srv_ip, rescue_request(s, net.peer_ip)[1])

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(1.5)
    r = post(net.peer, net.srv_ip, rescue_request(s, net.peer_ip)[1])
    t.join()
    assert r.status == 429
    assert r.json() == {"error": "rescue already in progress", "ok": False, "retry_after_seconds": 60}
    assert first["r"].json()["ok"] is True

    now = int(time.time())
    (s.dir / "tb-recover-rescue-attempts.json").write_text(json.dumps({"attempts": [now - 10, now - 20, now - 30]}))
    r = post(net.peer, net.srv_ip, rescue_request(s, net.peer_ip)[1])
    assert r.status == 429
    assert r.json() == {"error": "24h rate limit reached", "ok": False, "retry_after_seconds": 3600}


def test_first_heartbeat_after_thirty_seconds_and_a_commanded_rescue(service_factory, controller, net):
    (controller.scripts / "linux").write_text("echo commanded\n")
    s = rescue_service(service_factory, controller)
    controller.start("--self-rescue", "linux:1.3.32", "--api-key-file", str(s.dir / "config.json"))
    s.start()
    t0 = time.monotonic()
    while not controller.beats.exists() or not controller.beats.read_text().strip():
        assert time.monotonic() - t0 < 45, s.log()
        time.sleep(0.2)
    elapsed = time.monotonic() - t0
    assert 28 <= elapsed <= 40, elapsed
    beat = json.loads(controller.beats.read_text().splitlines()[0])
    assert list(beat) == ["agent_running", "hostname", "recover_version", "ts"]
    assert beat["hostname"] == "nas-01" and beat["recover_version"] == "1.3.31"

    while not controller.results.exists() or not controller.results.read_text().strip():
        assert time.monotonic() - t0 < 60, s.log()
        time.sleep(0.2)
    result = json.loads(controller.results.read_text().splitlines()[0])
    assert list(result) == ["command_id", "exit_code", "finished_at", "hostname", "output", "started_at"]
    assert result["exit_code"] == 0 and result["output"] == "commanded\n"
    assert "[heartbeat-rescue] command=" in s.log() and "os=linux" in s.log()


def test_ipv6_bound_service_treats_ipv6_callers_as_remote(service_factory, controller, net):
    # An interface with only an IPv6 address: the service binds that address itself.
    subprocess.run([IP, "-n", net.srv, "link", "add", "v6only", "type", "veth", "peer", "name", "v6peer"], check=True)
    subprocess.run([IP, "-n", net.srv, "addr", "add", "fd77:9::1/64", "dev", "v6only", "nodad"], check=True)
    for link in ("v6only", "v6peer"):
        subprocess.run([IP, "-n", net.srv, "link", "set", link, "up"], check=True)
    controller.start()
    s = rescue_service(service_factory, controller, env={"TB_RECOVER_BIND_INTERFACE": "v6only"})
    s.start(wait=False)
    s.wait_log('[bind] binding to interface "v6only" at fd77:9::1 (IPv6)')
    s.wait_listening(host="fd77:9::1")
    claim = tbwire.scope_claim_headers(s.api_key, s.hostname, "__recover__")
    _, body = rescue_request(s, "fd77:9::1")
    r = http(net.srv, "fd77:9::1", "POST", "/self-rescue", {**JSON, **claim}, json.dumps(body))
    assert (r.status, r.body) == (403, b"caller not on local subnet\n")
    req = tbwire.make_request(s.authority, tbwire.Key.generate(), target_host=s.hostname, target_uuid=s.agent_id,
                              target_ip="10.77.1.1", peer_ip="fd77:9::1")
    r = http(net.srv, "fd77:9::1", "POST", "/recover", JSON, json.dumps(req))
    assert (r.status, r.body) == (403, b"peer not on same subnet\n")
    r = http(net.srv, "fd77:9::1", "POST", "/recover", {**JSON, **claim}, json.dumps(req))
    assert r.status == 200, r.raw
