#!/usr/bin/env python3
"""Version-2 protected-file containers made apart from the client (Python `cryptography`).

    containers.py make               writes the cases below as <case>.qela beside this script
    containers.py decrypt PATH KEY   opens a container (KEY: standard base64 of 32 bytes) and
                                     prints {"header": hex, "sha256": hex, "size": n, "version": v}

Layout: "QELA" | L (u32 big-endian) | header (L bytes) | nonce 12 | tag 16 | ciphertext.
Version 2 uses the stored header bytes as associated data; version 1 used none. The header
writer below is this script's own: members sorted by UTF-16 code units, compact, strings
escaped only where JSON requires. The nonces are fixed so the files are reproducible.
"""
import base64
import hashlib
import json
import pathlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = pathlib.Path(__file__).resolve().parent
KEY = bytes(range(32))
KEY_B64 = base64.b64encode(KEY).decode()


def pattern(n):
    """The 1 MiB case's plaintext: byte i is (i * 31 + 7) mod 256."""
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


def string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\f\n\r\t':
            out.append({'\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}[ch])
        elif c < 0x20:
            out.append('\\u%04x' % c)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def header_bytes(header):
    members = sorted(header.items(), key=lambda kv: kv[0].encode('utf-16-be'))
    parts = []
    for key, value in members:
        if isinstance(value, str):
            text = string(value)
        elif isinstance(value, bool) or value is None:
            text = json.dumps(value)
        elif isinstance(value, int):
            text = str(value)
        else:
            raise ValueError('unsupported header value')
        parts.append(string(key) + ':' + text)
    return ('{' + ','.join(parts) + '}').encode('utf-8')


def header(file_id, name, plain, owner='', created='2025-03-14T08:30:05.123Z',
           updated='2025-03-14T08:30:05.123Z', revision=1):
    return {'version': 2, 'file_id': file_id, 'name': name, 'owner': owner,
            'sha256': hashlib.sha256(plain).hexdigest(), 'size': len(plain),
            'alg': 'AES-256-GCM', 'created_at': created, 'updated_at': updated,
            'revision': revision}


def container(head, plain, nonce, version=2):
    aad = head if version == 2 else None
    sealed = AESGCM(KEY).encrypt(nonce, plain, aad)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return b'QELA' + struct.pack('>I', len(head)) + head + nonce + tag + ciphertext


def cases():
    korean = '분기 보고서 초안.txt'.encode('utf-8')
    text = '비밀 문서입니다.\n'.encode('utf-8')
    yield 'empty', header('f_empty', 'empty.txt', b''), b''
    yield 'korean', header('f-korean_1', korean.decode(), text, owner='user_42',
                           created='2025-03-14T08:30:05.123456Z',
                           updated='2025-03-15T01:02:03.004Z', revision=3), text
    big = pattern(1 << 20)
    yield 'one_mib', header('f_big', 'big.bin', big), big
    # Padding in `owner` (which no reader checks) brings the header to exactly 65,536 bytes.
    small = b'x'
    h = header('f_long', 'long.txt', small)
    h['owner'] = 'o' * (65536 - len(header_bytes(h)))
    assert len(header_bytes(h)) == 65536
    yield 'header_65536', h, small


def make():
    for i, (name, head, plain) in enumerate(cases()):
        nonce = bytes([i + 1]) * 12
        (HERE / f'{name}.qela').write_bytes(container(header_bytes(head), plain, nonce))
    v1 = {'file_id': 'f_v1', 'name': 'old.txt', 'sha256': hashlib.sha256(b'old').hexdigest(),
          'size': 3, 'alg': 'AES-256-GCM'}
    (HERE / 'version1.qela').write_bytes(
        container(header_bytes(v1), b'old', bytes([0x51]) * 12, version=1))


def decrypt(path, key_b64):
    data = pathlib.Path(path).read_bytes()
    if len(data) < 8 or data[:4] != b'QELA':
        sys.exit('not a container')
    (length,) = struct.unpack('>I', data[4:8])
    if length > 65536 or len(data) < length + 36:
        sys.exit('damaged header')
    head = data[8:8 + length]
    parsed = json.loads(head.decode('utf-8'))
    version = parsed.get('version')
    nonce = data[8 + length:20 + length]
    tag = data[20 + length:36 + length]
    ciphertext = data[36 + length:]
    aad = head if version == 2 else None
    plain = AESGCM(base64.b64decode(key_b64, validate=True)).decrypt(nonce, ciphertext + tag, aad)
    if hashlib.sha256(plain).hexdigest() != parsed.get('sha256'):
        sys.exit('content differs from the header')
    print(json.dumps({'header': head.hex(), 'sha256': hashlib.sha256(plain).hexdigest(),
                      'size': len(plain), 'version': version,
                      'canonical': header_bytes(parsed) == head}))


if __name__ == '__main__':
    if sys.argv[1:] == ['make']:
        make()
    elif len(sys.argv) == 4 and sys.argv[1] == 'decrypt':
        decrypt(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
