#!/usr/bin/env python3
"""Password-vault values made apart from the client (Python `cryptography`, argon2-cffi).

    vault_golden.py make OUT.json          writes the fixed cases below (nonces fixed, so the
                                            file is reproducible)
    vault_golden.py open-item IN.json      opens {"user_id", "item_id", "protection_key_hex",
                                            "meta", "secret", "dek"} and prints
                                            {"meta": ..., "fields": [[k, v], ...], "dek_hex": ...}
    vault_golden.py open-backup PATH PW    opens a backup file and prints its decoded item list

Item parts are SealedStrings: "v3:" + base64(nonce 12 | AES-256-GCM ciphertext | tag 16), the
UTF-8 of "QELA-PASSWORD-VAULT|" + user id + "|" + item id + "|" + part as associated data.
meta and contents are compact JSON (separators "," and ":", non-ASCII as it is); the meta keys
in the order t, title, site (site only when not empty). A backup is the compact JSON
{"format": "qela-password-backup", "v": 1, "salt": base64(16), "data": SealedString of
{"items": [...]} labelled "qela-password-backup"} under Argon2id (3 passes, 65536 KiB,
parallelism 1, 32 bytes; 2 passes over 19456 KiB when data begins "v2:").
"""
import base64
import hashlib
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL_PREFIX = "QELA-PASSWORD-VAULT|"
BACKUP_LABEL = "qela-password-backup"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def seal(plain, key, label, nonce, prefix="v3:"):
    box = AESGCM(key).encrypt(nonce, plain, label.encode())
    return prefix + base64.b64encode(nonce + box).decode()


def open_sealed(text, key, label):
    if not (text.startswith("v3:") or text.startswith("v2:")):
        raise ValueError("prefix")
    body = base64.b64decode(text[3:], validate=True)
    return AESGCM(key).decrypt(body[:12], body[12:], label.encode())


def label(user_id, item_id, part):
    return LABEL_PREFIX + user_id + "|" + item_id + "|" + part


def scope_hash(user_id):
    return hashlib.sha256((LABEL_PREFIX + user_id).encode()).hexdigest()


def meta_json(meta):
    out = {"t": meta["t"], "title": meta["title"]}
    if meta.get("site"):
        out["site"] = meta["site"]
    return compact(out)


def argon2_key(password, salt, legacy):
    passes, memory = (2, 19456) if legacy else (3, 65536)
    return hash_secret_raw(password.encode(), salt, time_cost=passes, memory_cost=memory,
                           parallelism=1, hash_len=32, type=Type.ID, version=19)


def make_item(user_id, item_id, meta, fields, protection_key, item_key, nonce_base):
    m = meta_json(meta)
    f = compact(dict(fields))
    return {
        "user_id": user_id,
        "item_id": item_id,
        "protection_key_hex": protection_key.hex(),
        "item_key_hex": item_key.hex(),
        "meta": meta,
        "meta_json": m,
        "fields": fields,
        "fields_json": f,
        "sealed": {
            "meta": seal(m.encode(), protection_key, label(user_id, item_id, "meta"),
                         bytes([nonce_base] * 12)),
            "secret": seal(f.encode(), item_key, label(user_id, item_id, "secret"),
                           bytes([nonce_base + 1] * 12)),
            "dek": seal(item_key, protection_key, label(user_id, item_id, "dek"),
                        bytes([nonce_base + 2] * 12)),
        },
    }


def make_backup(items, password, salt, nonce, legacy):
    key = argon2_key(password, salt, legacy)
    data = seal(compact({"items": items}).encode(), key, BACKUP_LABEL, nonce,
                "v2:" if legacy else "v3:")
    return compact({"format": "qela-password-backup", "v": 1,
                    "salt": base64.b64encode(salt).decode(), "data": data})


def make(out_path):
    protection_key = bytes(range(32))
    items = [
        make_item("user-7", "pv_AAAAAAAAAAAAAAAAAAAAAA",
                  {"t": "login", "title": "은행 로그인", "site": "https://www.bank.example/login"},
                  [["username", "kim@example.com"], ["password", "p@ss \"word\"\\1"],
                   ["memo", "줄 하나\n줄 둘\t탭 \u0001 끝"]],
                  protection_key, bytes(range(100, 132)), 1),
        make_item("user-7", "pv_card-_123456789012345",
                  {"t": "card", "title": "카드", "site": ""},
                  [["number", "4111 1111 1111 1111"], ["memo", ""]],
                  protection_key, bytes(range(200, 232)), 10),
    ]
    backup_items = [
        {"t": "login", "title": "메일", "site": "mail.example", "fields": {
            "username": "lee", "password": "비밀 \"번호\"\n2", "memo": "메모"}},
        {"t": "note", "title": "보안 메모", "fields": {"memo": "여러\r\n줄"}},
        {"t": "card", "title": "카드", "fields": {"number": "5500 0000 0000 0004", "cvc": "123"}},
    ]
    password = "백업 비밀번호 123"
    salt = bytes(range(16, 32))
    doc = {
        "items": items,
        "scope": [{"user_id": u, "hash": scope_hash(u)} for u in ["user-7", "", "사용자"]],
        "backup": {
            "password": password,
            "items": backup_items,
            "file": make_backup(backup_items, password, salt, bytes([7] * 12), False),
            "legacy_file": make_backup(backup_items[:1], password, salt, bytes([8] * 12), True),
        },
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
        f.write("\n")


def open_item(in_path):
    with open(in_path, encoding="utf-8") as f:
        d = json.load(f)
    key = bytes.fromhex(d["protection_key_hex"])
    u, i = d["user_id"], d["item_id"]
    meta = json.loads(open_sealed(d["meta"], key, label(u, i, "meta")).decode())
    dek = open_sealed(d["dek"], key, label(u, i, "dek"))
    secret = open_sealed(d["secret"], dek, label(u, i, "secret")).decode()
    pairs = json.loads(secret, object_pairs_hook=lambda p: [list(x) for x in p])
    print(compact({"meta": meta, "meta_json": json.dumps(meta, separators=(",", ":"),
                                                         ensure_ascii=False),
                   "fields": pairs, "dek_hex": dek.hex()}))


def open_backup(path, password):
    raw = open(path, "rb").read()
    doc = json.loads(raw.decode("utf-8"))
    assert list(doc.keys()) == ["format", "v", "salt", "data"], doc.keys()
    assert doc["format"] == "qela-password-backup" and doc["v"] == 1
    salt = base64.b64decode(doc["salt"], validate=True)
    assert len(salt) == 16
    key = argon2_key(password, salt, doc["data"].startswith("v2:"))
    items = json.loads(open_sealed(doc["data"], key, BACKUP_LABEL).decode("utf-8"))
    print(compact(items))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "open-item":
        open_item(sys.argv[2])
    elif sys.argv[1] == "open-backup":
        open_backup(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command")
