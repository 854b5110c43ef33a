#!/usr/bin/env python3
"""Independent writer and reader of the app's sealed strings and share-key wraps, and the
Argon2id sets and phone-key fingerprints they rely on.

It shares no code with the client: AES-GCM, ECDSA, Ed25519 and SHA-256 come from Python
`cryptography`, Argon2id from argon2-cffi (Debian `python3-cryptography`, `python3-argon2`).

  crypto_golden.py make OUT.json             write the golden values (fixed keys, nonces, salts;
                                             only the ECDSA signatures change from run to run)
  crypto_golden.py open KEYHEX LABEL TEXT    open a SealedString: prints the plaintext as hex
  crypto_golden.py unwrap CODE TEXT          open a ShareKeyWrap: prints the file key as base64
Both readers exit with 1 when the text does not open.
"""

import base64
import binascii
import hashlib
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CURRENT = (3, 65536)
LEGACY = (2, 19456)


def argon2id(secret: bytes, salt: bytes, params) -> bytes:
    passes, kib = params
    return hash_secret_raw(secret, salt, time_cost=passes, memory_cost=kib, parallelism=1,
                           hash_len=32, type=Type.ID, version=19)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def strict_b64decode(text: str) -> bytes:
    return base64.b64decode(text.encode(), validate=True)


def box(key: bytes, nonce: bytes, label: str, plain: bytes) -> bytes:
    return nonce + AESGCM(key).encrypt(nonce, plain, label.encode())


def seal(key: bytes, nonce: bytes, label: str, plain: bytes, prefix: str = "v3:") -> str:
    return prefix + b64(box(key, nonce, label, plain))


def open_sealed(key: bytes, label: str, text: str) -> bytes:
    if not (text.startswith("v3:") or text.startswith("v2:")):
        raise ValueError("prefix")
    body = strict_b64decode(text[3:])
    if len(body) < 28:
        raise ValueError("short")
    return AESGCM(key).decrypt(body[:12], body[12:], label.encode())


def wrap(file_key: bytes, code: str, salt: bytes, nonce: bytes, legacy: bool) -> str:
    key = argon2id(code.encode(), salt, LEGACY if legacy else CURRENT)
    return ("v2s:" if legacy else "v3s:") + b64(salt + box(key, nonce, "QELA-SHARE", file_key))


def unwrap(code: str, text: str) -> bytes:
    if not (text.startswith("v3s:") or text.startswith("v2s:")):
        raise ValueError("prefix")
    body = strict_b64decode(text[4:])
    if len(body) < 44:
        raise ValueError("short")
    key = argon2id(code.encode(), body[:16], LEGACY if text.startswith("v2s:") else CURRENT)
    return open_sealed(key, "QELA-SHARE", "v3:" + b64(body[16:]))


def fingerprint(classical: bytes, pq) -> str:
    data = classical if pq is None else b"QELA-HYBRID-KEY|1|" + classical + pq
    h = hashlib.sha256(data).hexdigest()[:16]
    return "-".join(h[i:i + 4] for i in range(0, 16, 4)).upper()


def spki(private) -> bytes:
    return private.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)


def b64url_unpadded(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def make(out_path: str) -> None:
    key = bytes(range(32))
    nonce = bytes(range(100, 112))
    passphrase = "봄날의 보호 암호 2026"
    salt = bytes(range(200, 216))
    file_key = bytes((7 * i + 3) % 256 for i in range(32))
    share_code = "Kx7mQ2vR9p"
    share_salt = bytes(range(16))
    share_nonce = bytes(range(50, 62))

    check_text = "QELA-VAULT-CHK-1"
    user_id = "user-42"
    current_key = argon2id(passphrase.encode(), salt, CURRENT)
    legacy_key = argon2id(passphrase.encode(), salt, LEGACY)

    p256 = ec.derive_private_key(0x1D0C6F3A5B2E4D7C8A9B0C1D2E3F405162738495A6B7C8D9EAFB0C1D2E3F4051,
                                 ec.SECP256R1())
    p384 = ec.derive_private_key(0x2A, ec.SECP384R1())
    ed = Ed25519PrivateKey.from_private_bytes(bytes(range(64, 96)))
    ed_raw = ed.public_key().public_bytes(serialization.Encoding.Raw,
                                          serialization.PublicFormat.Raw)
    pq_key = bytes((i * 31 + 17) % 256 for i in range(1952))
    text = "승인|QELA-A1|파일 열기 ✓"

    golden = {
        "argon2": {
            "passphrase": passphrase,
            "salt": b64(salt),
            "current_key_hex": current_key.hex(),
            "legacy_key_hex": legacy_key.hex(),
        },
        "sealed": [
            {"name": "v3", "key_hex": key.hex(), "label": "user-42", "plain_hex": b"file key".hex(),
             "text": seal(key, nonce, "user-42", b"file key")},
            {"name": "v2", "key_hex": key.hex(), "label": "user-42", "plain_hex": b"file key".hex(),
             "text": seal(key, nonce, "user-42", b"file key", "v2:")},
            {"name": "empty_plaintext", "key_hex": key.hex(), "label": "vault:note",
             "plain_hex": "", "text": seal(key, nonce, "vault:note", b"")},
            {"name": "empty_label", "key_hex": key.hex(), "label": "",
             "plain_hex": "00ff10", "text": seal(key, nonce, "", b"\x00\xff\x10")},
            {"name": "korean_label", "key_hex": key.hex(), "label": "비밀번호:메모",
             "plain_hex": "메모 내용".encode().hex(),
             "text": seal(key, nonce, "비밀번호:메모", "메모 내용".encode())},
            {"name": "vault_check_current", "key_hex": current_key.hex(), "label": user_id,
             "plain_hex": check_text.encode().hex(),
             "text": seal(current_key, nonce, user_id, check_text.encode())},
            {"name": "vault_check_legacy", "key_hex": legacy_key.hex(), "label": user_id,
             "plain_hex": check_text.encode().hex(),
             "text": seal(legacy_key, nonce, user_id, check_text.encode(), "v2:")},
        ],
        "share": [
            {"name": "v3s", "code": share_code, "file_key": b64(file_key),
             "text": wrap(file_key, share_code, share_salt, share_nonce, False)},
            {"name": "v2s", "code": share_code, "file_key": b64(file_key),
             "text": wrap(file_key, share_code, share_salt, share_nonce, True)},
        ],
        "fingerprints": [
            {"name": "p256_only", "classical": b64(spki(p256)), "pq": None,
             "code": fingerprint(spki(p256), None)},
            {"name": "p256_hybrid", "classical": b64(spki(p256)), "pq": b64(pq_key),
             "code": fingerprint(spki(p256), pq_key)},
            {"name": "ed25519_only", "classical": b64(ed_raw), "pq": None,
             "code": fingerprint(ed_raw, None)},
            {"name": "ed25519_hybrid", "classical": b64(ed_raw), "pq": b64(pq_key),
             "code": fingerprint(ed_raw, pq_key)},
        ],
        "signatures": {
            "text": text,
            "p256_key": b64(spki(p256)),
            "p256_proof": b64url_unpadded(p256.sign(text.encode(), ec.ECDSA(hashes.SHA256()))),
            "ed25519_key": b64(ed_raw),
            "ed25519_proof": b64url_unpadded(ed.sign(text.encode())),
            "p384_key": b64(spki(p384)),
            "p384_proof": b64url_unpadded(p384.sign(text.encode(), ec.ECDSA(hashes.SHA256()))),
        },
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
        f.write("\n")


def main(argv) -> int:
    try:
        if len(argv) == 3 and argv[1] == "make":
            make(argv[2])
        elif len(argv) == 5 and argv[1] == "open":
            print(open_sealed(bytes.fromhex(argv[2]), argv[3], argv[4]).hex())
        elif len(argv) == 4 and argv[1] == "unwrap":
            print(b64(unwrap(argv[2], argv[3])))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (ValueError, InvalidTag, binascii.Error) as e:
        print("does not open: %r" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
