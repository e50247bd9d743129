#!/usr/bin/env python3
"""Independent signer for recovery requests, used by the authz tests.

Reads a JSON array of jobs on standard input; each job is
  {"authority_seed": hex32, "relayer_seed": hex32, "request": {json keys...}}
and writes a JSON array of results:
  {"authority_public_key": hex, "relayer_public_key": hex,
   "capability_canonical": str, "request_canonical": str, "request": {...signed}}
A request without "recovery_peer_public_key" gets the relayer's key. The two
canonical strings are built here from the field rules, not by the code under test.
"""
import base64
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# Unicode White_Space: Python's isspace() also counts the ASCII information
# separators 0x1C-0x1F, which are not white space there. Every White_Space
# character lies in the Basic Multilingual Plane.
_WS = "".join(c for c in map(chr, range(0x10000)) if c.isspace() and c not in "\x1c\x1d\x1e\x1f")


def trim(s):
    return s.strip(_WS)


def lower(s):
    # Simple (one-to-one) lower-case mapping.
    out = []
    for c in s:
        l = c.lower()
        out.append(l if len(l) == 1 else c)
    return "".join(out)


def text(req, key):
    v = req.get(key)
    return "" if v is None else v


def num(req, key):
    v = req.get(key)
    return "0" if v is None else str(int(v))


def capability_canonical(r):
    return "|".join([
        text(r, "recovery_capability_id"),
        num(r, "recovery_org_id"),
        lower(trim(text(r, "recovery_peer_uuid"))),
        lower(trim(text(r, "recovery_peer_hostname"))),
        trim(text(r, "recovery_peer_ip")),
        lower(trim(text(r, "recovery_peer_public_key"))),
        lower(trim(text(r, "recovery_target_uuid"))),
        lower(trim(text(r, "recovery_target_hostname"))),
        trim(text(r, "recovery_target_ip")),
        lower(trim(text(r, "recovery_operation"))),
        lower(trim(text(r, "recovery_os_family"))),
        trim(text(r, "recovery_target_version")),
        num(r, "recovery_expiry"),
    ])


def request_canonical(r):
    op = text(r, "recovery_operation")
    return "|".join([
        "tb-recovery-v2",
        "POST",
        "/self-rescue" if op == "self_rescue" else "/recover",
        text(r, "recovery_capability_id"),
        lower(text(r, "recovery_peer_uuid")),
        lower(text(r, "recovery_peer_hostname")),
        lower(text(r, "recovery_target_uuid")),
        lower(text(r, "recovery_target_hostname")),
        text(r, "recovery_target_ip"),
        lower(op),
        lower(text(r, "recovery_os_family")),
        text(r, "recovery_target_version"),
        num(r, "ts"),
    ])


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def sign(job):
    authority = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(job["authority_seed"]))
    relayer = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(job["relayer_seed"]))
    r = dict(job["request"])
    if "recovery_peer_public_key" not in r:
        r["recovery_peer_public_key"] = raw_public(relayer).hex()
    cap = capability_canonical(r)
    req = request_canonical(r)
    r["recovery_signature"] = authority.sign(cap.encode("utf-8")).hex()
    r["relayer_signature"] = base64.b64encode(relayer.sign(req.encode("utf-8"))).decode("ascii")
    return {
        "authority_public_key": raw_public(authority).hex(),
        "relayer_public_key": raw_public(relayer).hex(),
        "capability_canonical": cap,
        "request_canonical": req,
        "request": r,
    }


def main():
    jobs = json.load(sys.stdin)
    json.dump([sign(j) for j in jobs], sys.stdout)


if __name__ == "__main__":
    main()
