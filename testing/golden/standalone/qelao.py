#!/usr/bin/env python3
"""Independent writer and reader of the standalone formats: .qelao files (versions 1 to 3, with
the 1189-byte recovery envelope), recovery shares and the hash-chained audit log.

It shares no code with the client: AES-GCM, HKDF, X25519 and SHA-256 come from Python
`cryptography`, Argon2id from argon2-cffi (Debian `python3-argon2`), ML-KEM-768 from the npm package
`@noble/post-quantum` (through mlkem.mjs, so only `make` and `recover` need `npm ci` here).

  qelao.py make OUTDIR                      write the golden files (deterministic)
  qelao.py open FILE PASSFILE OUT           open with the passphrase (UTF-8 bytes of PASSFILE)
  qelao.py recover FILE SHARE_A SHARE_B OUT open with the two holders' shares (needs node)
  qelao.py keyid FILE                       print the envelope's key id, or "none"
  qelao.py audit LOG                        verify a log's chain: "intact N" or "broken J N"
"""

import hashlib
import json
import os
import re
import subprocess
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = b"QELS"
ENVELOPE_LEN = 1189
MAX_PLAIN = 64 * 1024 * 1024


# ---- primitives -------------------------------------------------------------------------------

def argon2id(passphrase: bytes, salt: bytes, version: int) -> bytes:
    # argon2-cffi takes the salt as bytes; the argon2 command-line tool cannot take one that
    # holds a zero byte, which one random salt in sixteen does.
    passes, kib = (3, 65536) if version > 2 else (2, 19456)
    return hash_secret_raw(passphrase, salt, time_cost=passes, memory_cost=kib, parallelism=1,
                           hash_len=32, type=Type.ID, version=19)


def hkdf(ikm: bytes, info: bytes, length: int) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(ikm)


def mlkem(*args: str) -> list:
    out = subprocess.run(["node", os.path.join(HERE, "mlkem.mjs"), *args],
                         capture_output=True, check=True, cwd=HERE)
    return [bytes.fromhex(x) for x in out.stdout.decode().split()]


def x25519_public(private: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(private: bytes, public: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(private).exchange(
        X25519PublicKey.from_public_bytes(public))


# ---- recovery kit -----------------------------------------------------------------------------

def derive_recovery_keys(master: bytes):
    x_priv = hkdf(master, b"QELA-RECOVERY-X25519-v1", 32)
    ek, dk = mlkem("keygen", hkdf(master, b"QELA-RECOVERY-MLKEM768-v1", 64).hex())
    public = x25519_public(x_priv) + ek
    return x_priv, public, dk


def recovery_key_id(public: bytes) -> bytes:
    return hashlib.sha256(b"QELA-RK2" + public).digest()[:8]


def share_text(letter: str, key_id: str, value: bytes) -> str:
    body = f"QELA-RK2-{letter}-{key_id}-{value.hex()}"
    return body + "-" + hashlib.sha256(body.encode()).digest()[:4].hex()


def parse_share(text: str):
    text = re.sub(r"\s", "", text)
    m = re.fullmatch(r"QELA-RK2-([AB])-([0-9a-f]{16})-([0-9a-f]{64})-([0-9a-f]{8})", text)
    if not m or hashlib.sha256(text[:-9].encode()).digest()[:4].hex() != m.group(4):
        raise ValueError("Invalid recovery share.")
    return bytes.fromhex(m.group(3)), m.group(2), m.group(1)


def envelope_kek(kem_ss, x_ss, ct, eph_pub, rcpt_pub) -> bytes:
    if x_ss == bytes(32):
        raise ValueError("all-zero X25519 secret")
    return hkdf(kem_ss + x_ss + ct + eph_pub + rcpt_pub, b"QELA-RECOVERY-HYBRID-v1", 32)


def seal_envelope(file_key, public, header83, eph_priv, kem_msg, nonce) -> bytes:
    eph_pub = x25519_public(eph_priv)
    ct, kem_ss = mlkem("encaps", public[32:].hex(), kem_msg.hex())
    head = b"\x01" + recovery_key_id(public) + eph_pub + ct
    kek = envelope_kek(kem_ss, x25519(eph_priv, public[:32]), ct, eph_pub, public[:32])
    return head + nonce + AESGCM(kek).encrypt(nonce, file_key, header83 + head)


def open_envelope(env: bytes, master: bytes, header83: bytes) -> bytes:
    if len(env) != ENVELOPE_LEN or env[0] != 1:
        raise ValueError("Invalid recovery envelope.")
    x_priv, public, dk = derive_recovery_keys(master)
    if env[1:9] != recovery_key_id(public):
        raise ValueError("This file was protected for a different recovery key.")
    (kem_ss,) = mlkem("decaps", env[41:1129].hex(), dk.hex())
    kek = envelope_kek(kem_ss, x25519(x_priv, env[9:41]), env[41:1129], env[9:41], public[:32])
    return AESGCM(kek).decrypt(env[1129:1141], env[1141:], header83 + env[:1129])


# ---- .qelao -----------------------------------------------------------------------------------

def header_length(data: bytes):
    if len(data) < 5 or data[:4] != MAGIC:
        raise ValueError("not a .qelao file")
    version = data[4]
    if version == 1:
        hl, rl = 81, 0
    elif version == 2:
        hl, rl = 181, 100
    elif version == 3:
        if len(data) < 83:
            raise ValueError("short header")
        rl = int.from_bytes(data[81:83], "big")
        if rl not in (0, ENVELOPE_LEN):
            raise ValueError("bad envelope length")
        hl = 83 + rl
    else:
        raise ValueError("unknown version")
    if not hl + 28 <= len(data) <= hl + 28 + MAX_PLAIN:
        raise ValueError("bad file length")
    return version, hl, rl


def seal(version, plain, passphrase, salt, file_key, key_nonce, body_nonce,
         legacy_block=b"", recovery=None) -> bytes:
    head21 = MAGIC + bytes([version]) + salt
    wrapped = key_nonce + AESGCM(argon2id(passphrase, salt, version)).encrypt(
        key_nonce, file_key, head21)
    header = head21 + wrapped
    if version == 2:
        header += legacy_block
    elif version == 3:
        header += (ENVELOPE_LEN if recovery else 0).to_bytes(2, "big")
        if recovery:
            header += seal_envelope(file_key, recovery["public"], header, *recovery["random"])
    return header + body_nonce + AESGCM(file_key).encrypt(body_nonce, plain, header)


def open_body(data: bytes, hl: int, file_key: bytes) -> bytes:
    return AESGCM(file_key).decrypt(data[hl:hl + 12], data[hl + 12:], data[:hl])


def open_with_passphrase(data: bytes, passphrase: bytes) -> bytes:
    version, hl, _ = header_length(data)
    key = argon2id(passphrase, data[5:21], version)
    file_key = AESGCM(key).decrypt(data[21:33], data[33:81], data[:21])
    return open_body(data, hl, file_key)


def open_with_shares(data: bytes, share_a: str, share_b: str) -> bytes:
    version, hl, rl = header_length(data)
    if version != 3 or rl == 0:
        raise ValueError("no recovery envelope")
    (va, ida, la), (vb, idb, lb) = parse_share(share_a), parse_share(share_b)
    if la == lb or ida != idb:
        raise ValueError("Invalid recovery share.")
    master = bytes(x ^ y for x, y in zip(va, vb))
    return open_body(data, hl, open_envelope(data[83:83 + rl], master, data[:83]))


# ---- audit log --------------------------------------------------------------------------------

def json_text(value) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, list):
        return "[" + ",".join(json_text(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json_text(k) + ":" + json_text(v) for k, v in value.items()) + "}"
    named = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f",
             "\r": "\\r"}
    out = []
    for ch in value:
        if ch in named:
            out.append(named[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


HASHED = ["prev", "seq", "at", "user", "host", "event", "file", "detail"]


def record_hash(record: dict) -> str:
    return hashlib.sha256(json_text([record.get(k) for k in HASHED]).encode()).hexdigest()


def audit_line(seq, at, user, host, event, file, detail, prev) -> str:
    record = {"seq": seq, "at": at, "user": user, "host": host, "event": event, "file": file,
              "detail": detail, "prev": prev}
    record["hash"] = record_hash(record)
    return json_text(record)


def verify_audit(text: str):
    lines = [l for l in re.split(r"\r\n|\r|\n", text) if l]
    prev = ""
    for j, line in enumerate(lines, 1):
        try:
            rec = json.loads(line)
        except ValueError:
            return j, len(lines)
        if (not isinstance(rec, dict) or type(rec.get("seq")) is not int or rec["seq"] != j
                or rec.get("prev") != prev or rec.get("hash") != record_hash(rec)):
            return j, len(lines)
        prev = rec["hash"]
    return None, len(lines)


# ---- golden files -----------------------------------------------------------------------------

def counter_bytes(tag: str, n: int) -> bytes:
    """Fixed, reproducible 'random' bytes without zero bytes."""
    out = b""
    i = 0
    while len(out) < n:
        out += bytes(b or 1 for b in hashlib.sha256(f"{tag}/{i}".encode()).digest())
        i += 1
    return out[:n]


def make(outdir: str) -> None:
    passphrase = "골든 파일 보호 암호: 열다섯 자 이상".encode()
    plain = "단독형 골든 평문 — standalone golden plaintext\n".encode() * 3
    master = counter_bytes("master", 32)
    share_r = counter_bytes("share-r", 32)
    _, public, _ = derive_recovery_keys(master)
    key_id = recovery_key_id(public).hex()
    recovery = {"public": public,
                "random": (counter_bytes("eph", 32), counter_bytes("kem-m", 32),
                           counter_bytes("env-nonce", 12))}

    files = {
        "v1.qelao": seal(1, plain, passphrase, counter_bytes("salt1", 16),
                         counter_bytes("fk1", 32), counter_bytes("kn1", 12),
                         counter_bytes("bn1", 12)),
        "v2.qelao": seal(2, plain, passphrase, counter_bytes("salt2", 16),
                         counter_bytes("fk2", 32), counter_bytes("kn2", 12),
                         counter_bytes("bn2", 12), legacy_block=counter_bytes("legacy", 100)),
        "v3.qelao": seal(3, plain, passphrase, counter_bytes("salt3", 16),
                         counter_bytes("fk3", 32), counter_bytes("kn3", 12),
                         counter_bytes("bn3", 12)),
        "v3-empty.qelao": seal(3, b"", passphrase, counter_bytes("salt4", 16),
                               counter_bytes("fk4", 32), counter_bytes("kn4", 12),
                               counter_bytes("bn4", 12)),
        "v3-recovery.qelao": seal(3, plain, passphrase, counter_bytes("salt5", 16),
                                  counter_bytes("fk5", 32), counter_bytes("kn5", 12),
                                  counter_bytes("bn5", 12), recovery=recovery),
    }
    for name, data in files.items():
        assert open_with_passphrase(data, passphrase) == plain or name == "v3-empty.qelao"
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)

    share_a = share_text("A", key_id, share_r)
    share_b = share_text("B", key_id, bytes(x ^ y for x, y in zip(master, share_r)))
    assert open_with_shares(files["v3-recovery.qelao"], share_b, share_a) == plain

    with open(os.path.join(outdir, "plain.bin"), "wb") as f:
        f.write(plain)
    with open(os.path.join(outdir, "passphrase.txt"), "wb") as f:
        f.write(passphrase)
    with open(os.path.join(outdir, "recovery.txt"), "w", encoding="utf-8") as f:
        f.write(f"master {master.hex()}\nkeyId {key_id}\nshareA {share_a}\n"
                f"shareB {share_b}\n")
    with open(os.path.join(outdir, f"qela-recovery-{key_id}.pub.txt"), "w",
              encoding="utf-8", newline="\n") as f:
        import base64
        f.write(base64.b64encode(public).decode() + "\n")

    # An audit log whose values exercise every escape of the log's JSON text.
    records = [
        ("2026-12-15T09:00:00.000Z", "kim", "pc-01", "RECOVERY_KEY_CREATED", "",
         f"식별자 {key_id}"),
        ("2026-12-15T09:00:01.250Z", "kim", "pc-01", "FILE_PROTECTED",
         'a"b\\c\b\t\n\f\r\x01\x1f\x7f.txt', ""),
        ("2026-12-15T09:00:02.000123Z", "", "pc-01", "FILE_RECOVERED", "보고서.hwp",
         f"복구 키 {key_id} · 보관자 두 사람"),
    ]
    prev = ""
    lines = []
    for seq, (at, user, host, event, file, detail) in enumerate(records, 1):
        line = audit_line(seq, at, user, host, event, file, detail, prev)
        prev = json.loads(line)["hash"]
        lines.append(line)
    with open(os.path.join(outdir, "audit.jsonl"), "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(l + "\n" for l in lines))


def main(argv) -> int:
    if len(argv) == 3 and argv[1] == "make":
        make(argv[2])
    elif len(argv) == 5 and argv[1] == "open":
        with open(argv[2], "rb") as f, open(argv[3], "rb") as p:
            plain = open_with_passphrase(f.read(), p.read())
        with open(argv[4], "wb") as out:
            out.write(plain)
    elif len(argv) == 6 and argv[1] == "recover":
        with open(argv[2], "rb") as f:
            plain = open_with_shares(f.read(), argv[3], argv[4])
        with open(argv[5], "wb") as out:
            out.write(plain)
    elif len(argv) == 3 and argv[1] == "keyid":
        with open(argv[2], "rb") as f:
            data = f.read()
        version, _, rl = header_length(data)
        print(data[84:92].hex() if version == 3 and rl else "none")
    elif len(argv) == 3 and argv[1] == "audit":
        with open(argv[2], encoding="utf-8", newline="") as f:
            broken, count = verify_audit(f.read())
        print(f"intact {count}" if broken is None else f"broken {broken} {count}")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
