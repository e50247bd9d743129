"""The worked examples of docs/peer-protocol.md, recomputed from the rules that guide states.

The guide's example blocks are fenced with an info string "<lang> example:<id>". Each text block
holds lines "name = <JSON value>". Every example is recomputed here from its inputs with hashlib,
hmac and Ed25519 (fixed seeds), written from the guide's prose and not from the service's code;
the same functions then talk to the real service with fresh timestamps, so the guide, this file
and the wire format cannot drift apart.
"""
import base64
import hashlib
import hmac
import json
import re
import time
from datetime import datetime, timedelta, timezone

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import ROOT, build_request, http, ns_client, Response

GUIDE = ROOT / "docs" / "peer-protocol.md"
OPERATORS_GUIDE = ROOT / "docs" / "operators-guide.md"

# ---- the guide's rules, written out independently ---------------------------------------------

# Characters with the Unicode White_Space property.
WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def trim(s):
    return s.strip(WHITE_SPACE)


def lower(s):
    # Simple (one-to-one) lower-case mapping; characters whose lower case is longer stay as they are.
    return "".join(c.lower() if len(c.lower()) == 1 else c for c in s)


def hmac_hex(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()


def capability_canonical(r):
    return "|".join([
        r["recovery_capability_id"], str(r["recovery_org_id"]),
        lower(trim(r["recovery_peer_uuid"])), lower(trim(r["recovery_peer_hostname"])),
        trim(r["recovery_peer_ip"]), lower(trim(r["recovery_peer_public_key"])),
        lower(trim(r["recovery_target_uuid"])), lower(trim(r["recovery_target_hostname"])),
        trim(r["recovery_target_ip"]), lower(trim(r["recovery_operation"])),
        lower(trim(r["recovery_os_family"])), trim(r["recovery_target_version"]), str(r["recovery_expiry"]),
    ])


def request_canonical(r):
    path = "/self-rescue" if r["recovery_operation"] == "self_rescue" else "/recover"
    return "|".join([
        "tb-recovery-v2", "POST", path, r["recovery_capability_id"],
        lower(r["recovery_peer_uuid"]), lower(r["recovery_peer_hostname"]), lower(r["recovery_target_uuid"]),
        lower(r["recovery_target_hostname"]), r["recovery_target_ip"], lower(r["recovery_operation"]),
        lower(r["recovery_os_family"]), r["recovery_target_version"], str(r["ts"]),
    ])


def health_message(method, path, timestamp_text):
    return f"{method}:{path}:{timestamp_text}"


def scope_claim_message(hostname, scope, target, tier, expiry_text):
    return "|".join([hostname, scope, target, tier, expiry_text])


def installer_message(hostname, timestamp_text, file_name):
    return "|".join([hostname, str(int(timestamp_text)), file_name])


def chunk_message(hostname, timestamp_text, artifact_id, index_text):
    return "|".join([hostname, str(int(timestamp_text)), artifact_id, str(int(index_text))])


def transfer_canonical(transfer_id, artifact_id, hostname, target, artifact_sha256, chunk_count, grant_expiry):
    return "|".join([transfer_id, artifact_id, hostname, target, artifact_sha256.lower(),
                     str(int(chunk_count)), str(int(grant_expiry))])


def private_key(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def public_hex(priv):
    return priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def sign_request(r, authority, relayer):
    r["recovery_signature"] = authority.sign(capability_canonical(r).encode()).hex()
    r["relayer_signature"] = base64.b64encode(relayer.sign(request_canonical(r).encode())).decode()
    return r


# ---- reading the guide ------------------------------------------------------------------------

BLOCK = re.compile(r"^```(\w+) example:([\w-]+)\n(.*?)^```", re.M | re.S)


def examples():
    out = {}
    for lang, name, text in BLOCK.findall(GUIDE.read_text()):
        assert name not in out, f"example {name} appears twice"
        if lang == "json":
            out[name] = json.loads(text)
        else:
            fields = {}
            for line in text.splitlines():
                if not line.strip():
                    continue
                key, sep, value = line.partition("=")
                assert sep, f"example {name}: line without '=': {line!r}"
                fields[key.strip()] = json.loads(value.strip())
            out[name] = fields
    return out


EX = examples()

HMAC_EXAMPLES = {
    "health-hmac": lambda e: (health_message(e["method"], e["path"], e["timestamp"]), "signature"),
    "scope-claim-recover": lambda e: (scope_claim_message(e["hostname"], e["scope"], e["target"], e["tier"],
                                                          e["expiry"]), "claim"),
    "scope-claim-installer": lambda e: (scope_claim_message(e["hostname"], e["scope"], e["target"], e["tier"],
                                                            e["expiry"]), "claim"),
    "installer-signature": lambda e: (installer_message(e["hostname"], e["timestamp"], e["file_name"]), "signature"),
    "chunk-signature": lambda e: (chunk_message(e["hostname"], e["timestamp"], e["artifact_id"], e["chunk_index"]),
                                  "signature"),
    "transfer-grant": lambda e: (transfer_canonical(e["transfer_id"], e["artifact_id"], e["hostname"], e["target"],
                                                    e["artifact_sha256"], e["chunk_count"], e["grant_expiry"]),
                                 "grant"),
}
MESSAGE_FIELD = {"transfer-grant": "canonical"}
REQUEST_EXAMPLES = {"recover-request": "recover-forms", "self-rescue-request": "self-rescue-forms"}


def test_every_example_is_checked():
    known = {"host-config", "keys", *HMAC_EXAMPLES, *REQUEST_EXAMPLES, *REQUEST_EXAMPLES.values()}
    assert set(EX) == known


def test_example_keys_and_host():
    keys, host = EX["keys"], EX["host-config"]
    assert public_hex(private_key(keys["authority_seed_hex"])) == keys["authority_public_hex"]
    assert public_hex(private_key(keys["relayer_seed_hex"])) == keys["relayer_public_hex"]
    assert host["recovery_authority_public_key"] == keys["authority_public_hex"]
    # Every HMAC example is made for the example host.
    for name in HMAC_EXAMPLES:
        assert EX[name]["api_key"] == host["api_key"], name
        assert EX[name].get("hostname", host["hostname"]) == host["hostname"], name


@pytest.mark.parametrize("name", sorted(HMAC_EXAMPLES))
def test_hmac_example(name):
    e = EX[name]
    message, digest_field = HMAC_EXAMPLES[name](e)
    assert e[MESSAGE_FIELD.get(name, "message")] == message
    assert e[digest_field] == hmac_hex(e["api_key"], message)


@pytest.mark.parametrize("name", sorted(REQUEST_EXAMPLES))
def test_request_example(name):
    body, forms, keys, host = EX[name], EX[REQUEST_EXAMPLES[name]], EX["keys"], EX["host-config"]
    authority, relayer = private_key(keys["authority_seed_hex"]), private_key(keys["relayer_seed_hex"])
    assert body["recovery_peer_public_key"] == keys["relayer_public_hex"]
    assert body["target_hostname"] == host["hostname"]
    assert body["recovery_target_uuid"] == host["agent_id"]

    cap, req = capability_canonical(body), request_canonical(body)
    assert forms["capability_canonical"] == cap
    assert forms["request_canonical"] == req
    # Ed25519 is deterministic: the documented signatures are exactly what the keys produce.
    assert forms["recovery_signature"] == body["recovery_signature"] == authority.sign(cap.encode()).hex()
    assert forms["relayer_signature"] == body["relayer_signature"]
    assert body["relayer_signature"] == base64.b64encode(relayer.sign(req.encode())).decode()
    Ed25519PublicKey.from_public_bytes(bytes.fromhex(keys["authority_public_hex"])).verify(
        bytes.fromhex(body["recovery_signature"]), cap.encode())
    if body["recovery_operation"] == "self_rescue":
        assert (body["os_family"], body["target_version"]) == (body["recovery_os_family"],
                                                               body["recovery_target_version"])


# ---- the same rules against the real service --------------------------------------------------

def rfc3339(t):
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def fresh_request(name, net, authority, relayer):
    r = dict(EX[name])
    now = int(time.time())
    r.update(ts=now, recovery_expiry=now + 600, recovery_capability_id=f"{r['recovery_capability_id']}-{now}",
             recovery_peer_ip=net.peer_ip, recovery_target_ip=net.srv_ip)
    return sign_request(r, authority, relayer)


def get(ns, host, path, headers):
    out = ns_client(ns, host, sends=[build_request("GET", path, headers)], timeout=10)
    assert out["error"] == "", out["error"]
    return Response(out["bytes"])


def test_documented_forms_accepted_by_service(net, service_factory):
    host, keys = EX["host-config"], EX["keys"]
    authority, relayer = private_key(keys["authority_seed_hex"]), private_key(keys["relayer_seed_hex"])
    api_key, hostname = host["api_key"], host["hostname"]
    svc = service_factory(config=dict(host), env={"TB_RECOVER_HMAC_ENABLED": "true"})

    # Installer cache holding the documented file name.
    inst = EX["installer-signature"]
    installer = b"installer bytes\n" * 64
    cache = svc.dir / "cache"
    cache.mkdir()
    (cache / "manifest.json").write_text(json.dumps({"cached_version": "1.3.31", "platforms": {
        inst["file_name"]: {"sha256": hashlib.sha256(installer).hexdigest(), "size": len(installer)}}}))
    (cache / f"{inst['file_name']}.1.3.31.bin").write_bytes(installer)

    # Site relay holding chunk 5 of the documented artifact.
    chunk_ex, grant_ex = EX["chunk-signature"], EX["transfer-grant"]
    chunk = b"chunk five\n" * 100
    count = int(grant_ex["chunk_count"])
    art = svc.dir / "site-relay" / "chunks" / chunk_ex["artifact_id"].lower()
    art.mkdir(parents=True)
    (svc.dir / "site-relay" / "config.json").write_text(json.dumps(
        {"enabled": True, "lease_uuid": "l-1", "site_id": 7,
         "lease_expires_at": rfc3339(datetime.now(timezone.utc) + timedelta(hours=1))}))
    digests = ["0" * 64] * count
    digests[int(chunk_ex["chunk_index"])] = hashlib.sha256(chunk).hexdigest()
    (art / "manifest.json").write_text(json.dumps({
        "artifact_uuid": chunk_ex["artifact_id"], "content_sha256": grant_ex["artifact_sha256"].lower(),
        "chunk_count": count, "chunk_sha256": digests, "expires_at": int(time.time()) + 3600,
        "cached_at": "2026-01-01T00:00:00Z"}))
    (art / f"{int(chunk_ex['chunk_index']):08d}.chunk").write_bytes(chunk)

    svc.start()

    # /health header HMAC.
    ts = str(int(time.time()))
    r = get(net.peer, net.srv_ip, "/health", {
        "X-TB-Timestamp": ts, "X-TB-Signature": hmac_hex(api_key, health_message("GET", "/health", ts))})
    assert r.status == 200, r.raw
    assert r.json()["hostname"] == hostname

    # /recover: both canonical forms.
    body = json.dumps(fresh_request("recover-request", net, authority, relayer))
    r = http(net.peer, net.srv_ip, "POST", "/recover", {"Content-Type": "application/json"}, body)
    assert (r.status, r.json()["ok"]) == (200, True), r.raw

    # /self-rescue: the self-rescue forms. No controller is configured, so the run itself fails,
    # but a 200 with the run's result shows the capability and its selectors were accepted.
    body = json.dumps(fresh_request("self-rescue-request", net, authority, relayer))
    r = http(net.peer, net.srv_ip, "POST", "/self-rescue", {"Content-Type": "application/json"}, body)
    assert r.status == 200, r.raw
    assert set(r.json()) >= {"exit_code", "ok", "output_tail", "started_at", "finished_at"}

    # Installer from a caller on another subnet: scope claim for the file name plus the signature.
    claim = EX["scope-claim-installer"]
    ts, expiry = str(int(time.time())), str(int(time.time()) + 600)
    r = get(net.far, net.srv_far_ip, "/cached-installer/" + inst["file_name"], {
        "X-TB-Timestamp": ts, "X-TB-Signature": hmac_hex(api_key, installer_message(hostname, ts, inst["file_name"])),
        "X-TB-Scope-Claim": hmac_hex(api_key, scope_claim_message(hostname, claim["scope"], claim["target"],
                                                                  claim["tier"], expiry)),
        "X-TB-Scope-Target": claim["target"], "X-TB-Scope-Tier": claim["tier"], "X-TB-Scope-Expiry": expiry})
    assert (r.status, r.body) == (200, installer), r.raw[:300]

    # Chunk: request signature and transfer grant, the digest header in upper case as in the guide.
    ts, grant_expiry = str(int(time.time())), str(int(time.time()) + 1800)
    grant = hmac_hex(api_key, transfer_canonical(grant_ex["transfer_id"], chunk_ex["artifact_id"], hostname,
                                                 grant_ex["target"], grant_ex["artifact_sha256"], count,
                                                 grant_expiry))
    path = f"/site-relay/artifacts/{chunk_ex['artifact_id']}/chunks/{chunk_ex['chunk_index']}"
    r = get(net.peer, net.srv_ip, path, {
        "X-TB-Timestamp": ts,
        "X-TB-Signature": hmac_hex(api_key, chunk_message(hostname, ts, chunk_ex["artifact_id"],
                                                          chunk_ex["chunk_index"])),
        "X-TB-Transfer-ID": grant_ex["transfer_id"], "X-TB-Target": grant_ex["target"],
        "X-TB-Artifact-SHA256": grant_ex["artifact_sha256"], "X-TB-Chunk-Count": str(count),
        "X-TB-Grant-Expiry": grant_expiry, "X-TB-Transfer-Grant": grant})
    assert (r.status, r.body) == (200, chunk), r.raw[:300]

    # The state files these requests left behind, against the operator's guide's table.
    modes = documented_state_file_modes()
    ledger = svc.dir / "recovery-capability-replay.json"
    counters = [svc.dir / "tb-recover-rescue-attempts.json", svc.dir / "tb-recover-cached-installer-attempts.json"]
    for f in [ledger, *counters]:
        assert oct(f.stat().st_mode & 0o777) == oct(modes[f.name]), f.name
        assert not f.read_bytes().endswith(b"\n"), f.name
    claimed = json.loads(ledger.read_text())
    assert len(claimed) == 2 and all(isinstance(v, int) for v in claimed.values())
    for f in counters:
        doc = json.loads(f.read_text())
        assert list(doc) == ["attempts"] and len(doc["attempts"]) == 1, f.name


def documented_state_file_modes():
    """File name -> mode from the state-file table of the operator's guide."""
    rows = re.findall(r"^\| `([\w.-]+\.json)` \| (0[0-7]{3})\b", OPERATORS_GUIDE.read_text(), re.M)
    return {name: int(mode, 8) for name, mode in rows}
