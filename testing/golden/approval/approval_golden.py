#!/usr/bin/env python3
"""Independent writer of the app's canonical JSON, action digests and "QELA-A1" approval
statements, with phone signatures over them, for the client's approval-evidence tests.

It shares no code with the client: JSON is read by Python's `json` (which keeps 24 and 24.0
apart), SHA-256 comes from `hashlib`, Ed25519 and ECDSA P-256 from Python `cryptography`, and
ML-DSA-65 from the npm package @noble/post-quantum (through mldsa.mjs).

    NOBLE_DIR=/tmp/<dir> python3 approval_golden.py approval.json

where /tmp/<dir> holds this folder's package.json and package-lock.json and `npm ci` ran there
(mldsa.mjs is copied beside its node_modules, where its import resolves). Keys come from fixed
seeds; only the ECDSA signatures change from run to run.
"""

import base64
import decimal
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
PQ_CONTEXT = b"XLUH-KT-CAIGAGJK-m3"


# --- canonical JSON, as the phone writes it ----------------------------------------------------

def utf16_units(text):
    data = text.encode("utf-16-be", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


SHORT = {0x22: '\\"', 0x5C: "\\\\", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x08: "\\b",
         0x0C: "\\f"}


def canon_string(text):
    out = []
    for unit in utf16_units(text):
        if unit in SHORT:
            out.append(SHORT[unit])
        elif 0x20 <= unit <= 0x7E:
            out.append(chr(unit))
        else:
            out.append("\\u%04x" % unit)
    return '"' + "".join(out) + '"'


def canon_float(value):
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    if value == int(value) and abs(value) < 1e16:
        return "%.1f" % value
    # repr is the shortest text that reads back; take its digits and exponent.
    sign, digit_tuple, exponent = decimal.Decimal(repr(value)).as_tuple()
    digits = "".join(map(str, digit_tuple))
    point = len(digits) + exponent  # how many digits stand before the decimal point
    digits = digits.rstrip("0") or "0"
    prefix = "-" if sign else ""
    if 1e-6 <= abs(value) < 1e21:
        if point <= 0:
            return prefix + "0." + "0" * (-point) + digits
        if point >= len(digits):
            return prefix + digits + "0" * (point - len(digits)) + ".0"
        return prefix + digits[:point] + "." + digits[point:]
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    exp10 = point - 1
    return prefix + mantissa + ("e-" if exp10 < 0 else "e+") + str(abs(exp10))


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return canon_float(value)
    if isinstance(value, str):
        return canon_string(value)
    if isinstance(value, list):
        return "[" + ", ".join(canonical(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=utf16_units)
        return "{" + ", ".join(canon_string(k) + ": " + canonical(value[k]) for k in keys) + "}"
    raise ValueError("unsupported JSON value: %r" % (value,))


def action_digest(action_type, file_id, file_hash, share):
    action = {"action_type": action_type, "file_id": file_id, "file_hash": file_hash}
    if isinstance(share, dict):
        action["share"] = share
    text = canonical(action)
    return text, "sha256:" + hashlib.sha256(text.encode("ascii")).hexdigest()


def a1_statement(evidence):
    fields = ["session_id", "challenge_id", "action_digest", "challenge_nonce", "relying_nonce",
              "user_id", "device_id"]
    parts = ["QELA-A1", "2"]
    for key in fields:
        value = evidence.get(key)
        parts.append("null" if value is None else value if isinstance(value, str)
                     else canonical(value))
    return "|".join(parts)


def fingerprint(classical, pq):
    data = b"QELA-HYBRID-KEY|1|" + classical + pq if pq else classical
    h = hashlib.sha256(data).hexdigest()[:16].upper()
    return "-".join(h[i:i + 4] for i in range(0, 16, 4))


def b64(data):
    return base64.b64encode(data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def node(*args):
    noble = os.environ["NOBLE_DIR"]
    script = os.path.join(noble, "mldsa.mjs")
    shutil.copyfile(os.path.join(HERE, "mldsa.mjs"), script)
    out = subprocess.run(["node", script, *args], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


# --- cases ---------------------------------------------------------------------------------------

# JSON texts, read as the phone's reader reads them: a number with a fraction or an exponent is a
# floating-point number, one without is an integer.
CANONICAL_CASES = [
    ("integer hours", '{"hours": 24}'),
    ("float hours", '{"hours": 24.0}'),
    ("negative and zero floats", '[-3.0, 0.0, -0.0, -0.5, 1.5, 0.1]'),
    ("ten to the sixteen", '[1e16, 10000000000000000]'),
    ("ten to the twenty-one", '[1e21, 1e20, 123456789012345678901.0]'),
    ("small floats", '[1e-7, 0.000001, 1.5e-7, 2.5e-10]'),
    ("large float", '[1.7976931348623157e308, 9007199254740993.0, 12345678.9]'),
    ("integers", '[0, -1, 9007199254740993, -9007199254740993]'),
    ("e acute", '"\\u00e9t\\u00e9"'),
    ("emoji", '"ok \\ud83d\\ude00"'),
    ("delete and controls", '"a\\u007fb\\u0001c\\u001f"'),
    ("short escapes", '"q\\" s\\\\ n\\n r\\r t\\t b\\b f\\f /"'),
    ("astral key before private use", '{"\\ue000": 1, "\\ud83d\\ude00": 2, "z": 3, "A": 4}'),
    ("literals", '{"n": null, "t": true, "f": false, "l": [], "m": {}}'),
    ("nested", '{"b": [1, {"d": 2.5, "c": "x"}], "a": {"y": [true, null]}}'),
]

HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"

DIGEST_CASES = [
    ("file decrypt", "FILE_DECRYPT", "file-01", HASH, None),
    ("vault unlock", "VAULT_UNLOCK", "PASSWORD_VAULT", HASH, None),
    ("share hours float", "SHARE_GRANT", "file-02", HASH,
     '{"email": "kim@example.com", "hours": 24.0, "max_opens": null}'),
    ("share hours integer", "SHARE_GRANT", "file-02", HASH,
     '{"email": "kim@example.com", "hours": 24, "max_opens": 3}'),
    ("share korean address", "SHARE_GRANT", "file-03", HASH,
     '{"max_opens": 1, "hours": 720.0, "email": "\\uae40@example.com"}'),
]

ED25519_SEED = bytes(range(32))
P256_SCALAR = 0x1F2E3D4C5B6A7988001122334455667788990AABBCCDDEEFF10203040506070
MLDSA_SEED = bytes(range(100, 132))


def evidence_base(i, action_type, file_id, share_text, device):
    share = json.loads(share_text) if share_text else None
    _, digest = action_digest(action_type, file_id, HASH, share)
    ev = {
        "version": 2,
        "device_id": device,
        "device_name": "Galaxy S24",
        "relying_nonce": b64url(hashlib.sha256(b"nonce %d" % i).digest()),
        "session_id": "sess-%02d" % i,
        "user_id": "user-7",
        "file_id": file_id,
        "action_type": action_type,
        "action_digest": digest,
        "challenge_id": "ch-%02d" % i,
        "challenge_nonce": b64url(hashlib.sha256(b"challenge %d" % i).digest()),
    }
    if share is not None:
        ev["share_request"] = share
    return ev


def make():
    canon = []
    for name, text in CANONICAL_CASES:
        value = json.loads(text)
        canon.append({"name": name, "json": text, "canonical": canonical(value)})

    digests = []
    for name, action_type, file_id, file_hash, share_text in DIGEST_CASES:
        share = json.loads(share_text) if share_text else None
        text, digest = action_digest(action_type, file_id, file_hash, share)
        digests.append({"name": name, "action_type": action_type, "file_id": file_id,
                        "file_hash": file_hash, "share": share_text, "canonical": text,
                        "digest": digest})

    ed = Ed25519PrivateKey.from_private_bytes(ED25519_SEED)
    ed_pub = ed.public_key().public_bytes(serialization.Encoding.Raw,
                                          serialization.PublicFormat.Raw)
    p256 = ec.derive_private_key(P256_SCALAR, ec.SECP256R1())
    p256_pub = p256.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
    pq_pub = bytes.fromhex(node("keygen", MLDSA_SEED.hex()))

    statements = []
    cases = [
        ("ed25519 file decrypt", "ed25519", False, "FILE_DECRYPT", "file-01", None),
        ("ed25519 hybrid share", "ed25519", True, "SHARE_GRANT", "file-02",
         '{"email": "kim@example.com", "hours": 24.0, "max_opens": null}'),
        ("p256 vault", "p256", False, "VAULT_UNLOCK", "PASSWORD_VAULT", None),
        ("p256 hybrid file, no challenge id", "p256", True, "FILE_DECRYPT", "file-04", None),
    ]
    for i, (name, kind, hybrid, action_type, file_id, share_text) in enumerate(cases):
        ev = evidence_base(i, action_type, file_id, share_text, "phone-%s" % kind)
        if "no challenge id" in name:
            del ev["challenge_id"]
        classical_pub = ed_pub if kind == "ed25519" else p256_pub
        ev["public_key"] = b64(classical_pub)
        if hybrid:
            ev["pq_public_key"] = b64(pq_pub)
        statement = a1_statement(ev)
        message = statement.encode("utf-8")
        if kind == "ed25519":
            sig = ed.sign(message)
        else:
            sig = p256.sign(message, ec.ECDSA(hashes.SHA256()))
        ev["proof"] = b64url(sig)
        if hybrid:
            pq_sig = bytes.fromhex(node("sign", MLDSA_SEED.hex(), message.hex(), PQ_CONTEXT.hex()))
            assert node("verify", pq_pub.hex(), message.hex(), pq_sig.hex(),
                        PQ_CONTEXT.hex()) == "true"
            ev["pq_proof"] = b64url(pq_sig)
        statements.append({"name": name, "evidence": ev, "statement": statement,
                           "confirmation_code": fingerprint(classical_pub,
                                                            pq_pub if hybrid else None)})

    return {"canonical": canon, "digests": digests, "statements": statements}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "w", encoding="ascii") as f:
        json.dump(make(), f, indent=1, ensure_ascii=True)
        f.write("\n")
