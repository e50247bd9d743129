#!/usr/bin/env python3
"""Client helper run inside a network namespace (ip netns exec NS python3 nsclient.py ...).

Reads a JSON job on stdin: {"host", "port", "bind"?, "sends": [base64...], "gap": seconds,
"timeout": seconds, "hold": seconds}. Sends each chunk (with the gap between), reads until
the peer closes or the timeout passes, and prints {"data": base64, "closed": bool,
"elapsed": seconds, "error": str} on stdout.
"""
import base64
import json
import socket
import sys
import time


def main():
    job = json.load(sys.stdin)
    fam = socket.AF_INET6 if ":" in job["host"] else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    if job.get("bind"):
        s.bind((job["bind"], 0))
    out = {"data": "", "closed": False, "error": ""}
    start = time.monotonic()
    try:
        s.settimeout(job.get("timeout", 5))
        s.connect((job["host"], job["port"]))
        for i, chunk in enumerate(job.get("sends", [])):
            if i and job.get("gap"):
                time.sleep(job["gap"])
            s.sendall(base64.b64decode(chunk))
        if job.get("shut_wr"):
            s.shutdown(socket.SHUT_WR)
        buf = b""
        deadline = start + job.get("timeout", 5)
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                d = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                out["closed"] = True
                break
            if not d:
                out["closed"] = True
                break
            buf += d
            if job.get("until") and base64.b64decode(job["until"]) in buf:
                break
        out["data"] = base64.b64encode(buf).decode()
    except Exception as e:  # reported to the test, which decides
        out["error"] = repr(e)
    out["elapsed"] = time.monotonic() - start
    print(json.dumps(out))


if __name__ == "__main__":
    main()
