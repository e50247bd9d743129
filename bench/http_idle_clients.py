#!/usr/bin/env python3
"""Holds N keep-alive connections to a local server, each after one request,
and reports the server's RSS and thread count before and while they are held."""
import socket
import sys
import time


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["VmRSS"].split()[0]), int(out["Threads"])


def main():
    port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rss0, threads0 = status(pid)
    conns = []
    req = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
    start = time.time()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        got = b""
        while b"404 page not found\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("server closed a connection early")
            got += chunk
        conns.append(s)
    took = time.time() - start
    time.sleep(1)  # the server is within its 10 s keep-alive wait
    rss1, threads1 = status(pid)
    print(f"idle RSS before: {rss0} KiB, threads {threads0}")
    print(f"with {n} idle keep-alive connections: RSS {rss1} KiB (+{(rss1 - rss0) / 1024:.1f} MiB, "
          f"{(rss1 - rss0) * 1024 / n:.0f} B/conn), threads {threads1}; opened in {took:.1f}s")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
