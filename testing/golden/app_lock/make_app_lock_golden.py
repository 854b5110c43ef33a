#!/usr/bin/env python3
"""Writes stored app-lock configurations, independently of the client.

Each file holds the compact JSON that the protected store keeps under "app_lock:" + user id:
the members method, salt, hash, iterations in that order; the hash is PBKDF2-HMAC-SHA256
(Python's hashlib) over the UTF-8 of "<method>:<secret>", 50,000 iterations, 32 bytes, and
salt and hash are standard padded base64.

  make_app_lock_golden.py [OUTDIR]     deterministic: the salts are fixed below
"""

import base64
import hashlib
import json
import os
import sys

ITERATIONS = 50000

# (file, method, secret, salt)
CASES = [
    ("pin_0420.json", "pin", "0420", bytes(range(16))),
    ("password_korean.json", "password", "비밀번호한글", bytes(range(0xF0, 0x100))),
    ("pattern_0-1-2-5-8.json", "pattern", "0-1-2-5-8", b"\x5a" * 16),
]


def config(method, secret, salt):
    digest = hashlib.pbkdf2_hmac("sha256", f"{method}:{secret}".encode("utf-8"), salt, ITERATIONS, 32)
    # A dict keeps insertion order, which is the stored order.
    value = {
        "method": method,
        "salt": base64.b64encode(salt).decode("ascii"),
        "hash": base64.b64encode(digest).decode("ascii"),
        "iterations": ITERATIONS,
    }
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, method, secret, salt in CASES:
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(config(method, secret, salt))


if __name__ == "__main__":
    main()
