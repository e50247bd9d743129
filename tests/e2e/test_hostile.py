"""Hostile and heavy clients against the real binary: slow header senders, ten thousand
idle keep-alive connections, malformed requests."""
import base64
import statistics
import time

from conftest import build_request, ns_client
from fault_fixtures import add_peer_addresses, agent_factory, open_fds, proc_status  # noqa: F401

HEALTH = build_request("GET", "/health")


def probe(client, net, addr):
    """One /health request on a new connection; its latency in seconds (None when unanswered)."""
    resp, err, elapsed = client.timed(net.srv_ip, HEALTH, bind=addr, timeout=10)
    if resp is None or resp.status != 200 or b'"ok":true' not in resp.body:
        return None, err or (resp.raw[:200] if resp else "no reply")
    return elapsed, ""


def test_slow_loris_does_not_starve_a_normal_client(service, net, agent_factory):
    addrs = add_peer_addresses(net)
    normal = agent_factory(net.peer)
    loris = agent_factory(net.peer)
    pid = service.proc.pid
    # One /health per source address: the per-address limit never comes into play.
    probe_addrs = iter(addrs[100:])
    before = []
    for _ in range(8):
        lat, err = probe(normal, net, next(probe_addrs))
        assert lat is not None, err
        before.append(lat)

    loris.call("loris_start", host=net.srv_ip, port=47778, n=1000, binds=addrs[:100], interval=1.0)
    t0 = time.monotonic()
    while loris.call("loris_stats")["opened"] < 1000:
        assert time.monotonic() - t0 < 20
        time.sleep(0.2)
    during, threads = [], []
    t_open = time.monotonic()
    # Long enough for the first wave to hit the read time-out and be replaced.
    while time.monotonic() - t_open < 14:
        lat, err = probe(normal, net, next(probe_addrs))
        assert lat is not None, err
        during.append(lat)
        threads.append(proc_status(pid)["Threads"])
        time.sleep(0.4)
    stats = loris.call("loris_stats")
    loris.call("loris_stop")

    print(f"\nslow loris: 1000 connections, {stats['bytes_sent']} header bytes sent, "
          f"{stats['closed_by_server']} cut off by the server (earliest after {stats['min_lifetime']:.1f} s); "
          f"/health latency before: median {statistics.median(before) * 1000:.1f} ms, "
          f"max {max(before) * 1000:.1f} ms; during: median {statistics.median(during) * 1000:.1f} ms, "
          f"max {max(during) * 1000:.1f} ms over {len(during)} probes; threads at most {max(threads)}")
    assert statistics.median(during) < 1.0 and max(during) < 3.0
    assert stats["open"] >= 900 and stats["answered"] == 0
    assert stats["closed_by_server"] >= 900, stats  # the read time-out ends a header that never completes
    assert max(threads) < 50
    assert service.proc.poll() is None


def test_ten_thousand_idle_keep_alive_connections(service, net, agent_factory):
    addrs = add_peer_addresses(net)
    client = agent_factory(net.peer)
    pid = service.proc.pid
    idle_rss = proc_status(pid)["VmRSS"]
    # A 404 is answered without the rate limiter, so every connection gets its reply.
    opened = client.call("idle_open", host=net.srv_ip, port=47778, n=10000, binds=addrs[:200],
                         data=base64.b64encode(build_request("GET", "/nothing", close=False)).decode(),
                         wave=500, timeout=20)
    facts, fds = proc_status(pid), open_fds(pid)
    still = client.call("idle_count")["open"]
    lat, err = probe(client, net, addrs[220])
    assert lat is not None, err
    print(f"\nidle connections: {opened['open']} opened in {opened['elapsed']:.1f} s ({opened['failed']} failed), "
          f"{still} still open at the measurement; service VmRSS {idle_rss} KiB idle -> {facts['VmRSS']} KiB "
          f"({(facts['VmRSS'] - idle_rss) * 1024 / max(1, still):.0f} B per connection), {fds} fds, "
          f"{facts['Threads']} threads; /health meanwhile in {lat * 1000:.1f} ms")
    assert opened["open"] >= 9900 and opened["failed"] <= 100, opened
    assert facts["Threads"] < 50
    # The read time-out closes idle keep-alive connections: the server lets them all go.
    t0 = time.monotonic()
    while client.call("idle_count")["open"] > 0:
        assert time.monotonic() - t0 < 30
        time.sleep(1)
    client.call("idle_close")
    assert open_fds(pid) < 100
    assert service.proc.poll() is None


BIG = 2 << 20


def req(line, headers=(), body=b""):
    return line + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body


def post(body, path=b"/recover"):
    return req(b"POST " + path + b" HTTP/1.1", [b"Host: x", b"Content-Length: %d" % len(body)], body)


NEXT = req(b"GET /nothing HTTP/1.1", [b"Host: x"])

MALFORMED = [
    # name, bytes, accepted statuses, the connection must close afterwards
    ("not http", b"GARBAGE\r\n\r\n", {400}, True),
    ("method only", b"GET\r\n\r\n", {400}, True),
    ("extra request-line field", req(b"GET /health HTTP/1.1 extra", [b"Host: x"]), {400}, True),
    ("http/0.9 line", b"GET /health\r\n", {400}, True),
    ("http/0.9 line and blank", b"GET /health\r\n\r\n", {400}, True),
    ("http/2 version", req(b"GET /health HTTP/2.0", [b"Host: x"]), {400, 505}, True),
    ("space in target", req(b"GET /hea lth HTTP/1.1", [b"Host: x"]), {400}, True),
    ("2 MiB header", req(b"GET /health HTTP/1.1", [b"Host: x", b"X-Big: " + b"a" * BIG]), {431}, True),
    ("2 MiB of header lines", req(b"GET /health HTTP/1.1", [b"Host: x"] + [b"X-%d: y" % i for i in range(250000)]),
     {431}, True),
    ("header without colon", req(b"GET /health HTTP/1.1", [b"Host: x", b"NoColonHere"]), {400}, True),
    ("NUL in path", req(b"GET /he\x00alth HTTP/1.1", [b"Host: x"]), {400}, True),
    ("NUL in header value", req(b"GET /health HTTP/1.1", [b"Host: x", b"X-A: a\x00b"]), {400}, True),
    ("NUL in header name", req(b"GET /health HTTP/1.1", [b"Host: x", b"X-\x00: b"]), {400}, True),
    ("invalid UTF-8 in path", req(b"GET /\xff\xfe HTTP/1.1", [b"Host: x"]), {400, 404}, None),
    ("escaped NUL and invalid UTF-8 in path", req(b"GET /health%00%ff HTTP/1.1", [b"Host: x"]), {400, 404}, None),
    ("invalid UTF-8 in header value", req(b"GET /health HTTP/1.1", [b"Host: x", b"X-A: \xff\xfe"]), {200, 400},
     None),
    ("bad chunk size", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Transfer-Encoding: chunked"],
                           b"zz\r\nhello\r\n0\r\n\r\n"), {400}, True),
    ("chunk longer than announced", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Transfer-Encoding: chunked"],
                                        b"2\r\nhello\r\n0\r\n\r\n"), {400}, True),
    ("unknown transfer coding", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Transfer-Encoding: gzip"], b"x"),
     {501}, True),
    ("chunked and content-length", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Transfer-Encoding: chunked",
                                                                 b"Content-Length: 5"], b"0\r\n\r\n"), {400}, True),
    ("NUL bytes in body", post(b'{"ts":"\x00\x00"}'), {400}, None),
    ("invalid UTF-8 in body", post(b'{"ts":"\xff"}'), {400}, None),
    # The handler reads only the first 4096 bytes; the rest of a body within the cap is
    # skipped and the connection stays usable: the next request on it is framed right.
    ("body over 4096 bytes, then a request", post(b"{" + b" " * 60000) + NEXT, {400}, None),
    ("chunked body within the cap, then a request",
     req(b"POST /recover HTTP/1.1", [b"Host: x", b"Transfer-Encoding: chunked"],
         b"%x\r\n" % 60000 + b"{" + b" " * 59999 + b"\r\n0\r\n\r\n") + NEXT, {400}, None),
    ("body over the 64 KiB cap", post(b"{" + b" " * 100000), {400}, None),
    ("body of 2 MiB", post(b"{" + b" " * BIG), {400}, True),
    ("chunked body of 2 MiB", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Transfer-Encoding: chunked"],
                                  b"%x\r\n" % BIG + b"{" + b" " * (BIG - 1) + b"\r\n0\r\n\r\n"), {400}, True),
    ("absurd content-length", req(b"POST /recover HTTP/1.1", [b"Host: x",
                                                              b"Content-Length: 99999999999999999999999"]),
     {400}, True),
    ("negative content-length", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Content-Length: -5"]), {400}, True),
    ("two content-lengths", req(b"POST /recover HTTP/1.1", [b"Host: x", b"Content-Length: 1",
                                                          b"Content-Length: 2"], b"{}"), {400}, True),
    ("huge announced body never sent", req(b"GET /nothing HTTP/1.1", [b"Host: x",
                                                                    b"Content-Length: 1000000000000"]), {404}, True),
]


def test_malformed_requests_are_answered_and_closed(service, net):
    addrs = add_peer_addresses(net, 10, 10 + len(MALFORMED))
    pid = service.proc.pid
    seen = []
    for (name, data, statuses, closes), addr in zip(MALFORMED, addrs):
        out = ns_client(net.peer, net.srv_ip, sends=[data], timeout=4, bind=addr)
        head = out["bytes"].split(b"\r\n", 1)[0]
        status = int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else 0
        if data.endswith(NEXT):  # the follow-up request must get its own 404
            status = status if out["bytes"].count(b"HTTP/1.1 ") == 2 and out["bytes"].endswith(
                b"404 page not found\n") else -status
        seen.append((name, status, out["closed"], out["error"], out["bytes"][:300]))
    print("\n" + "\n".join(f"  {n}: {s} closed={c} {e} {b!r}" for n, s, c, e, b in seen))
    wrong = [(n, s, c, e) for (n, s, c, e, _), (_, _, statuses, closes) in zip(seen, MALFORMED)
             if s not in statuses or (closes is not None and c != closes)]
    assert not wrong
    out = ns_client(net.peer, net.srv_ip, sends=[HEALTH], timeout=5, bind=addrs[-1])
    assert b'"ok":true' in out["bytes"]
    assert service.proc.poll() is None and proc_status(pid)["Threads"] < 50
