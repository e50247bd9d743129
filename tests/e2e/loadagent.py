#!/usr/bin/env python3
"""A long-lived client inside a network namespace, driven line by line over stdin/stdout.

One JSON command per line in, one JSON answer per line out. It keeps sockets between
commands, so a test can hold thousands of connections (slow header senders, idle
keep-alive connections) while it measures the service from the outside, and it fires
batches of requests from many source addresses without a process per request.

Commands ("op"):
  wait_listen {host, port, timeout}           -> {ok}
  batch {host, port, timeout, reqs:[{bind, data}]}
                                              -> {results:[{data, error, closed}]} all sent at once
  timed {host, port, timeout, data, bind?}    -> {data, error, elapsed} one request, new connection
  loris_start {host, port, n, binds, interval} / loris_stats / loris_stop
  idle_open {host, port, n, binds, data}      -> {open, failed, elapsed}
  idle_count                                  -> {open}
  idle_close                                  -> {}
Byte strings travel as base64.
"""
import base64
import errno
import json
import resource
import selectors
import socket
import sys
import threading
import time


def b64(b):
    return base64.b64encode(b).decode()


def unb64(s):
    return base64.b64decode(s)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def nb_socket(host, bind):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setblocking(False)
    if bind:
        s.bind((bind, 0))
    return s


def reply_complete(buf):
    """True once buf holds a whole reply with a Content-Length (or a bodyless one)."""
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            return len(body) >= int(v.strip())
    return False


def wait_listen(job):
    deadline = time.monotonic() + job["timeout"]
    while time.monotonic() < deadline:
        try:
            socket.create_connection((job["host"], job["port"]), 0.5).close()
            return {"ok": True}
        except OSError:
            time.sleep(0.02)
    return {"ok": False}


def batch(job):
    """Sends every request at once and reads each reply until the server closes."""
    sel = selectors.DefaultSelector()
    results = []
    for i, r in enumerate(job["reqs"]):
        res = {"data": b"", "error": "", "closed": False}
        results.append(res)
        try:
            s = nb_socket(job["host"], r.get("bind"))
            s.connect_ex((job["host"], job["port"]))
        except OSError as e:
            res["error"] = repr(e)
            continue
        st = {"sock": s, "out": unb64(r["data"]), "res": res}
        sel.register(s, selectors.EVENT_WRITE, st)
    deadline = time.monotonic() + job["timeout"]
    while sel.get_map() and time.monotonic() < deadline:
        for key, ev in sel.select(max(0.01, deadline - time.monotonic())):
            st, s = key.data, key.fileobj
            try:
                if ev & selectors.EVENT_WRITE:
                    n = s.send(st["out"])
                    st["out"] = st["out"][n:]
                    if not st["out"]:
                        sel.modify(s, selectors.EVENT_READ, st)
                    continue
                d = s.recv(65536)
                if d:
                    st["res"]["data"] += d
                    continue
                st["res"]["closed"] = True
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                st["res"]["error"] = repr(e)
                st["res"]["closed"] = True
            sel.unregister(s)
            s.close()
    for key in list(sel.get_map().values()):
        key.data["res"]["error"] = key.data["res"]["error"] or "timeout"
        key.fileobj.close()
    sel.close()
    return {"results": [{"data": b64(r["data"]), "error": r["error"], "closed": r["closed"]} for r in results]}


def timed(job):
    fam = socket.AF_INET6 if ":" in job["host"] else socket.AF_INET
    out = {"data": "", "error": "", "elapsed": 0.0}
    t0 = time.monotonic()
    buf = b""
    try:
        with socket.socket(fam, socket.SOCK_STREAM) as s:
            if job.get("bind"):
                s.bind((job["bind"], 0))
            s.settimeout(job["timeout"])
            s.connect((job["host"], job["port"]))
            s.sendall(unb64(job["data"]))
            while not reply_complete(buf):
                d = s.recv(65536)
                if not d:
                    break
                buf += d
    except OSError as e:
        out["error"] = repr(e)
    out["elapsed"] = time.monotonic() - t0
    out["data"] = b64(buf)
    return out


class Loris:
    """n connections that each send one more header byte every interval, for ever.
    A connection the server closes is counted and replaced by a fresh one."""

    HEADER = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000

    def __init__(self, job):
        self.job = job
        self.sel = selectors.DefaultSelector()
        self.conns = {}
        self.stats = {"opened": 0, "closed_by_server": 0, "answered": 0, "bytes_sent": 0, "connect_errors": 0,
                      "lifetimes": []}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open_one(self, i):
        binds = self.job["binds"]
        try:
            s = nb_socket(self.job["host"], binds[i % len(binds)])
            s.connect_ex((self.job["host"], self.job["port"]))
        except OSError:
            self.stats["connect_errors"] += 1
            return
        self.conns[s] = {"i": i, "pos": 0, "born": time.monotonic()}
        self.sel.register(s, selectors.EVENT_READ, None)
        self.stats["opened"] += 1

    def drop(self, s, answered):
        c = self.conns.pop(s)
        with self.lock:
            self.stats["closed_by_server"] += 1
            self.stats["answered"] += answered
            self.stats["lifetimes"].append(time.monotonic() - c["born"])
        self.sel.unregister(s)
        s.close()
        return c["i"]

    def run(self):
        n = self.job["n"]
        for i in range(n):
            self.open_one(i)
        interval = self.job.get("interval", 1.0)
        next_tick = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= next_tick:
                next_tick = now + interval
                for s, c in list(self.conns.items()):
                    try:
                        k = s.send(self.HEADER[c["pos"]:c["pos"] + 1])
                        c["pos"] += k
                        with self.lock:
                            self.stats["bytes_sent"] += k
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError as e:
                        if e.errno in (errno.ENOTCONN,):
                            continue  # still connecting
                        self.open_one(self.drop(s, 0))
            for key, _ in self.sel.select(max(0.0, min(0.2, next_tick - time.monotonic()))):
                s = key.fileobj
                try:
                    d = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    d = b""
                if d:
                    # the server answered (an error reply); it closes right after
                    self.open_one(self.drop(s, 1))
                else:
                    self.open_one(self.drop(s, 0))
        for s in list(self.conns):
            self.sel.unregister(s)
            s.close()
        self.conns.clear()

    def snapshot(self):
        with self.lock:
            st = dict(self.stats)
            lt = st.pop("lifetimes")
        st["open"] = len(self.conns)
        st["min_lifetime"] = min(lt) if lt else None
        return st


class Idle:
    def __init__(self):
        self.socks = []

    def open(self, job):
        """Opens n connections in waves, sends each one request and reads its reply; keeps them."""
        t0 = time.monotonic()
        binds, data = job["binds"], unb64(job["data"])
        failed = 0
        wave = job.get("wave", 500)
        for start in range(0, job["n"], wave):
            sel = selectors.DefaultSelector()
            for i in range(start, min(job["n"], start + wave)):
                try:
                    s = nb_socket(job["host"], binds[i % len(binds)])
                    s.connect_ex((job["host"], job["port"]))
                except OSError:
                    failed += 1
                    continue
                sel.register(s, selectors.EVENT_WRITE, {"out": data, "buf": b""})
            deadline = time.monotonic() + job.get("timeout", 20)
            while sel.get_map() and time.monotonic() < deadline:
                for key, ev in sel.select(max(0.01, deadline - time.monotonic())):
                    s, st = key.fileobj, key.data
                    try:
                        if ev & selectors.EVENT_WRITE:
                            n = s.send(st["out"])
                            st["out"] = st["out"][n:]
                            if not st["out"]:
                                sel.modify(s, selectors.EVENT_READ, st)
                            continue
                        d = s.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        d = b""
                    if d:
                        st["buf"] += d
                        if not reply_complete(st["buf"]):
                            continue
                        self.socks.append(s)
                    else:
                        failed += 1
                        s.close()
                    sel.unregister(s)
            for key in list(sel.get_map().values()):
                failed += 1
                key.fileobj.close()
            sel.close()
        return {"open": len(self.socks), "failed": failed, "elapsed": time.monotonic() - t0}

    def count(self):
        alive = []
        for s in self.socks:
            try:
                d = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                if d:
                    alive.append(s)
                else:
                    s.close()
            except (BlockingIOError, InterruptedError):
                alive.append(s)
            except OSError:
                s.close()
        self.socks = alive
        return {"open": len(alive)}

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []
        return {}


def main():
    raise_nofile()
    loris, idle = None, Idle()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        job = json.loads(line)
        op = job["op"]
        if op == "wait_listen":
            out = wait_listen(job)
        elif op == "batch":
            out = batch(job)
        elif op == "timed":
            out = timed(job)
        elif op == "loris_start":
            loris = Loris(job)
            out = {}
        elif op == "loris_stats":
            out = loris.snapshot()
        elif op == "loris_stop":
            loris.stop.set()
            loris.thread.join()
            out = loris.snapshot()
        elif op == "idle_open":
            out = idle.open(job)
        elif op == "idle_count":
            out = idle.count()
        elif op == "idle_close":
            out = idle.close()
        elif op == "quit":
            break
        else:
            out = {"error": f"unknown op {op}"}
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
