"""Start-up, the configuration wait, and the server core's replies, against the real binary."""
import json
import re
import subprocess
import time

from conftest import Response, bin_dir, build_request, http, ns_client


def test_version_query_prints_only_the_version():
    p = subprocess.run([str(bin_dir() / "tb-recover"), "--version"], capture_output=True, timeout=10)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"Version: 1.3.31\n", b"")


def test_banner_first_then_router_replies_byte_for_byte(service, net):
    first = service.log().splitlines()[0]
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: "
                        r"tb-recover 1\.3\.31 starting on port 47778 \(linux/amd64\)", first), first
    assert "[startup]" not in service.log()
    assert "[heartbeat] no server_url in config \u2014 heartbeat disabled" in service.log()

    r = http(net.peer, net.srv_ip, "GET", "/nope")
    assert r.status_line == "HTTP/1.1 404 Not Found"
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert r.header("Content-Length") == "19"
    assert r.header("Date").endswith(" GMT")
    assert r.body == b"404 page not found\n"

    for path, location in [("/a/../health", "/health"), ("//health?x=1", "/health?x=1"),
                           ("/cached-installer", "/cached-installer/"),
                           ("/site-relay/artifacts", "/site-relay/artifacts/")]:
        r = http(net.peer, net.srv_ip, "GET", path)
        assert r.status == 301, path
        assert r.header("Location") == location
        assert r.body == f'<a href="{location.replace("&", "&amp;")}">Moved Permanently</a>.\n\n'.encode()


def test_keep_alive_serves_several_requests_on_one_connection(service, net):
    req = build_request("GET", "/nope", close=False)
    out = ns_client(net.peer, net.srv_ip, sends=[req + req + build_request("GET", "/x")], timeout=5)
    assert out["bytes"].count(b"HTTP/1.1 404 Not Found") == 3
    assert out["closed"]


def test_stalled_client_is_cut_while_others_are_served(service, net):
    import threading
    result = {}

    def stall():
        result["out"] = ns_client(net.peer, net.srv_ip, sends=[b"GET /nope HTTP/1.1\r\nHost: x\r\n"], timeout=20)

    t = threading.Thread(target=stall)
    t.start()
    time.sleep(1)
    r = http(net.peer, net.srv_ip, "GET", "/other")
    assert r.status == 404
    t.join()
    out = result["out"]
    assert out["closed"] and out["bytes"] == b""
    assert 9 <= out["elapsed"] <= 13


def test_config_appearing_later_starts_the_server(service_factory, net):
    s = service_factory(config=False)
    s.start(wait=False)
    s.wait_log("[startup] recovery config unavailable; retaining service and retrying in 1s: read ")
    s.write_config(s.default_config())
    s.wait_log("[startup] recovery config became available; starting server", timeout=10)
    s.wait_listening()
    assert s.proc.poll() is None


def test_config_wait_backs_off_to_thirty_seconds_then_goes_quiet(service_factory, net):
    s = service_factory(config=False)
    s.start(wait=False)
    time.sleep(65)
    lines = [l for l in s.log_lines() if l.startswith("[startup]")]
    delays = [l.split("retrying in ")[1].split(":")[0] for l in lines]
    assert delays == ["1s", "2s", "4s", "8s", "16s", "30s"], s.log()
    path = str(s.dir / "config.json")
    assert lines[0].endswith(f"read {path}: no such file or directory")
    assert s.proc.poll() is None
