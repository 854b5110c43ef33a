#!/usr/bin/env python3
"""Version-1 protected files, as written before the version-2 container (Python `cryptography`).

    legacy_v1.py make    writes the cases below as <case>.qela and the service's record of
                         each file as records.json, beside this script

Layout: "QELA" | L (u32 big-endian) | header (L bytes of JSON) | nonce 12 | tag 16 | ciphertext.
Version 1 sealed the body with AES-256-GCM and NO associated data; its header has no `version`
member, or `version` 1. The data key is the bytes 0, 1, ..., 31 (standard base64
AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=). The nonces are fixed so the files are
reproducible; json.dumps with its default separators keeps the white space older writers left.
"""
import hashlib
import json
import pathlib
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = pathlib.Path(__file__).resolve().parent
KEY = bytes(range(32))


def container(header, plain, nonce):
    head = json.dumps(header, ensure_ascii=False).encode('utf-8')
    sealed = AESGCM(KEY).encrypt(nonce, plain, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return b'QELA' + struct.pack('>I', len(head)) + head + nonce + tag + ciphertext


def cases():
    report = ('2024년 4분기 보고서 초안\n매출: 1,234,000원\n담당: 김민지\n' * 20).encode('utf-8')
    yield ('no_version', 'f_legacy_1', '4분기 보고서.txt', report, None, 4, bytes([0x61]) * 12)
    notes = b'meeting notes, version-1 era\n'
    yield ('version1', 'f_legacy_2', 'notes.txt', notes, 1, None, bytes([0x62]) * 12)


def make():
    records = {}
    for case, file_id, name, plain, version, revision, nonce in cases():
        digest = hashlib.sha256(plain).hexdigest()
        header = {'file_id': file_id, 'name': name, 'sha256': digest, 'size': len(plain),
                  'alg': 'AES-256-GCM', 'owner': 'user_42', 'created_at': '2023-11-02T09:15:00Z'}
        if version is not None:
            header['version'] = version
        (HERE / f'{case}.qela').write_bytes(container(header, plain, nonce))
        record = {'file_id': file_id, 'name': name, 'sha256': digest, 'size': len(plain)}
        if revision is not None:
            record['revision'] = revision
        records[case] = record
    (HERE / 'records.json').write_text(json.dumps(records, ensure_ascii=False, indent=2) + '\n',
                                       encoding='utf-8')


if __name__ == '__main__':
    make()
