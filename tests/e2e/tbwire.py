"""The peer side of the wire, written independently of the service's own code:
capability and relayer canonical forms, Ed25519 signatures, HMAC proofs."""
import base64
import hashlib
import hmac
import json
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


class Key:
    def __init__(self, priv):
        self.priv = priv

    @staticmethod
    def generate():
        return Key(Ed25519PrivateKey.generate())

    def public_hex(self):
        return self.priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

    def sign(self, msg: str) -> bytes:
        return self.priv.sign(msg.encode())


def _t(s):
    return s.strip()


def _l(s):
    return s.lower()


def capability_canonical(r):
    return "|".join([
        r["recovery_capability_id"], str(r["recovery_org_id"]),
        _l(_t(r["recovery_peer_uuid"])), _l(_t(r["recovery_peer_hostname"])), _t(r["recovery_peer_ip"]),
        _l(_t(r["recovery_peer_public_key"])), _l(_t(r["recovery_target_uuid"])),
        _l(_t(r["recovery_target_hostname"])), _t(r["recovery_target_ip"]), _l(_t(r["recovery_operation"])),
        _l(_t(r.get("recovery_os_family", ""))), _t(r.get("recovery_target_version", "")),
        str(r["recovery_expiry"]),
    ])


def request_canonical(r):
    path = "/self-rescue" if r["recovery_operation"] == "self_rescue" else "/recover"
    return "|".join([
        "tb-recovery-v2", "POST", path, r["recovery_capability_id"],
        _l(r["recovery_peer_uuid"]), _l(r["recovery_peer_hostname"]), _l(r["recovery_target_uuid"]),
        _l(r["recovery_target_hostname"]), r["recovery_target_ip"], _l(r["recovery_operation"]),
        _l(r.get("recovery_os_family", "")), r.get("recovery_target_version", ""), str(r["ts"]),
    ])


def make_request(authority, relayer, *, target_host, target_uuid, target_ip, peer_ip,
                 operation="recover", os_family="", target_version="", cap_id=None, org=7,
                 expiry=None, ts=None, peer_uuid="11111111-2222-4333-8444-555555555555",
                 peer_host="relay-01"):
    now = int(time.time())
    r = {
        "target_hostname": target_host, "ts": now if ts is None else ts,
        "recovery_capability_id": cap_id or f"cap-{now}-{time.monotonic_ns()}",
        "recovery_org_id": org, "recovery_peer_uuid": peer_uuid, "recovery_peer_hostname": peer_host,
        "recovery_peer_ip": peer_ip, "recovery_peer_public_key": relayer.public_hex(),
        "recovery_target_uuid": target_uuid, "recovery_target_hostname": target_host,
        "recovery_target_ip": target_ip, "recovery_operation": operation,
        "recovery_os_family": os_family, "recovery_target_version": target_version,
        "recovery_expiry": now + 600 if expiry is None else expiry,
    }
    r["recovery_signature"] = authority.sign(capability_canonical(r)).hex()
    r["relayer_signature"] = base64.b64encode(relayer.sign(request_canonical(r))).decode()
    return r


def hmac_hex(key, msg):
    return hmac.new(key.encode(), msg.encode(), hashlib.sha256).hexdigest()


def scope_claim_headers(api_key, hostname, scope, target="t-1", tier="relay_recovery", expiry=None):
    exp = str(int(time.time()) + 600) if expiry is None else str(expiry)
    claim = hmac_hex(api_key, "|".join([hostname, scope, target, tier, exp]))
    return {"X-TB-Scope-Claim": claim, "X-TB-Scope-Target": target, "X-TB-Scope-Tier": tier,
            "X-TB-Scope-Expiry": exp}


def body(r):
    return json.dumps(r)
