#!/usr/bin/env python3
"""/health throughput: the process-spawn path (each probe runs `systemctl is-active`).

Runs tb-recover in a network namespace of its own, pinned to core 0, with a stand-in
systemctl; 16 client threads pinned to core 1 each use keep-alive connections from
their own loopback source addresses (127.0.x.y), ten probes per address so the
per-address limit of 10 a minute never refuses one. Prints requests per second.

usage: health_bench.py BIN_DIR [seconds]
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

bin_dir, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 10
ns = f"tbbench{os.getpid()}"
tmp = tempfile.mkdtemp()
with open(f"{tmp}/config.json", "w") as f:
    json.dump({"api_key": "bench", "agent_id": "a", "recovery_authority_public_key": "00"}, f)
os.makedirs(f"{tmp}/bin")
with open(f"{tmp}/bin/systemctl", "w") as f:
    f.write("#!/bin/sh\necho active\n")
os.chmod(f"{tmp}/bin/systemctl", 0o755)

subprocess.run(["ip", "netns", "add", ns], check=True)
srv = None
try:
    subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
    env = {"PATH": f"{tmp}/bin:/usr/bin:/bin", "TB_INSTALL_DIR": tmp}
    srv = subprocess.Popen(["ip", "netns", "exec", ns, "taskset", "-c", "0", f"{bin_dir}/tb-recover"],
                           env=env, stderr=subprocess.DEVNULL)
    time.sleep(1)
    os.sched_setaffinity(0, {1})
    # Client threads must run inside the namespace: re-exec this script there.
    code = r'''
import http.client, socket, sys, threading, time
seconds = float(sys.argv[1]); count = [0]; lock = threading.Lock(); stop = time.monotonic() + seconds
def worker(t):
    n = 0; a = 0
    while time.monotonic() < stop:
        a += 1
        src = f"127.{1 + t}.{(a >> 8) & 255}.{a & 255}"
        c = http.client.HTTPConnection("127.0.0.1", 47778, source_address=(src, 0), timeout=10)
        for _ in range(10):
            c.request("GET", "/health"); r = c.getresponse(); r.read()
            assert r.status == 200, r.status
            n += 1
        c.close()
    with lock: count[0] += n
threads = [threading.Thread(target=worker, args=(t,)) for t in range(16)]
t0 = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
print(f"{count[0]} probes in {time.monotonic() - t0:.1f} s: {count[0] / (time.monotonic() - t0):.0f} req/s")
'''
    subprocess.run(["ip", "netns", "exec", ns, "taskset", "-c", "1", "/usr/bin/python3", "-c", code, str(seconds)],
                   check=True)
finally:
    if srv:
        srv.kill()
        srv.wait()
    subprocess.run(["ip", "netns", "del", ns])
