#!/usr/bin/env python3
"""Golden authentication challenge for the host's protocol engine, made apart from the crypto
core and the evidence kit: the canonical payload (sorted keys, no white space), its "auth"
domain frame, and a signature over that frame by a fixed P-256 key in r || s form.

Times are fixed; the test replays them on a fake clock at NOW_MS. Run once:
    python3 make_auth_golden.py > auth_challenge.json
"""
import base64
import hashlib
import json
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

NOW_MS = 1_800_000_000_000
CREDENTIAL = "golden-service-credential"
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def frame(tag: str, canonical: bytes) -> bytes:
    # "QELA/SCR/1/" tag, one zero byte, the value's length as 4 big-endian bytes, the value.
    return b"QELA/SCR/1/" + tag.encode() + b"\x00" + struct.pack(">I", len(canonical)) + canonical


payload = {
    "version": 1,
    "purpose": "EXCHANGE",
    "challenge_id": "golden-challenge-1",
    "nonce": b64(bytes(range(32))),
    "user_id": "user-1",
    "device_id": "pc-1",
    "credential_hash": hashlib.sha256(CREDENTIAL.encode()).hexdigest(),
    "method": "POST",
    "path": "/v1/auth/exchange",
    "auth_epoch": 4,
    "binding_epoch": 1,
    "issued_ms": NOW_MS - 1000,
    "expires_ms": NOW_MS + 20000,
}
# ASCII-only keys and values, so Python's sorted keys are the canonical UTF-16 order.
canonical = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
message = frame("auth", canonical)

key = ec.derive_private_key(0x5EED_C0DE_0000_0001, ec.SECP256R1())
spki = key.public_key().public_bytes(
    serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
s = min(s, ORDER - s)  # low S
signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")

print(json.dumps({
    "now_ms": NOW_MS,
    "credential": CREDENTIAL,
    "payload": canonical.decode(),
    "frame_hex": message.hex(),
    "signer_spki": b64(spki),
    "signature": b64(signature),
}, indent=2))
