#!/usr/bin/env python3
"""Independent maker and reader of what a share grant posts: the owner's sealed file key as the
service hands it back at the consume, and the share-code wrap of that key that the client posts.

It shares no code with the client: AES-GCM comes from Python `cryptography`, Argon2id (3 passes,
64 MiB, one lane, 32 bytes) from argon2-cffi (Debian `python3-cryptography`, `python3-argon2`).

  share_golden.py make OUT.json                    write the fixed values of the share test
  share_golden.py unwrap CODE TEXT                 open a "v3s:" wrap: prints the file key (base64)
  share_golden.py wrap CODE KEYB64 SALTHEX NONCEHEX  the "v3s:" wrap of a file key with the
                                                   given salt and nonce
The reader exits with 1 when the text does not open.
"""

import base64
import binascii
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SHARE_LABEL = b"QELA-SHARE"


def argon2id(secret: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(secret, salt, time_cost=3, memory_cost=65536, parallelism=1,
                           hash_len=32, type=Type.ID, version=19)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def wrap(file_key: bytes, code: str, salt: bytes, nonce: bytes) -> str:
    key = argon2id(code.encode("utf-8"), salt)
    return "v3s:" + b64(salt + nonce + AESGCM(key).encrypt(nonce, file_key, SHARE_LABEL))


def unwrap(code: str, text: str) -> bytes:
    if not text.startswith("v3s:"):
        raise ValueError("prefix")
    body = base64.b64decode(text[4:].encode(), validate=True)
    if len(body) < 44:
        raise ValueError("short")
    key = argon2id(code.encode("utf-8"), body[:16])
    return AESGCM(key).decrypt(body[16:28], body[28:], SHARE_LABEL)


def make(out_path: str) -> None:
    protection_key = bytes(range(0x40, 0x60))
    user_id = "u1"
    file_key = bytes((11 * i + 5) % 256 for i in range(32))
    dek_nonce = bytes(range(0x70, 0x7C))
    dek = "v3:" + b64(dek_nonce + AESGCM(protection_key).encrypt(dek_nonce, file_key,
                                                                user_id.encode()))
    code = " Kx7m Q2vR9p"  # a leading space and one inside: both are part of the code
    salt = bytes(range(0xA0, 0xB0))
    nonce = bytes(range(0xC0, 0xCC))
    golden = {
        "protection_key_hex": protection_key.hex(),
        "user_id": user_id,
        "file_key": b64(file_key),
        "dek": dek,
        "code": code,
        "salt_hex": salt.hex(),
        "nonce_hex": nonce.hex(),
        "wrapped_dek": wrap(file_key, code, salt, nonce),
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
        f.write("\n")


def main(argv) -> int:
    try:
        if len(argv) == 3 and argv[1] == "make":
            make(argv[2])
        elif len(argv) == 4 and argv[1] == "unwrap":
            print(b64(unwrap(argv[2], argv[3])))
        elif len(argv) == 6 and argv[1] == "wrap":
            key = base64.b64decode(argv[3].encode(), validate=True)
            print(wrap(key, argv[2], bytes.fromhex(argv[4]), bytes.fromhex(argv[5])))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (ValueError, InvalidTag, binascii.Error) as e:
        print("does not open: %r" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
