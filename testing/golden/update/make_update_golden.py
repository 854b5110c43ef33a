#!/usr/bin/env python3
"""Makes the update golden files: a test ML-DSA-65 key pair (from a fixed seed), ZIP packages
made with Python's zipfile, and for each package the signature file that binds platform,
version and SHA-256, signed with @noble/post-quantum (mldsa.mjs) in the update context.

    npm ci && python3 make_update_golden.py

Deterministic: a fixed seed, fixed ZIP times and a fixed signing rnd. The seed is a test key's
and must never sign anything but these files."""
import base64
import hashlib
import json
import os
import subprocess
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = bytes(range(32))
CONTEXT = b"QELA-PQ-UPDATE-v1"
PLATFORM = "windows"
VERSION = "2.0.0"
WHEN = (2026, 1, 2, 3, 4, 6)


def node(*args):
    out = subprocess.run(["node", os.path.join(HERE, "mldsa.mjs"), *args], check=True,
                         capture_output=True, text=True, cwd=HERE)
    return out.stdout.strip()


def entry(z, name, data=b"", mode=0o100644):
    info = zipfile.ZipInfo(name, WHEN)
    info.create_system = 3  # Unix, so the mode below is read
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, data)


PROGRAM = b"#!/bin/sh\necho new program\n"

PACKAGES = {
    # A release as the installer expects it: the program at the top, a library, a folder.
    "good.zip": [("qela", PROGRAM, 0o100755), ("libqela_scr.so", b"new library\n", 0o100644),
                 ("docs/", b"", 0o040755), ("docs/readme.txt", b"new readme\n", 0o100644),
                 ("setid", b"no set-id bits\n", 0o106755)],
    "dotdot.zip": [("qela", PROGRAM, 0o100755), ("../outside-dotdot", b"escaped\n", 0o100644)],
    "absolute.zip": [("qela", PROGRAM, 0o100755),
                     ("/tmp/qela-update-golden-absolute", b"escaped\n", 0o100644)],
    "link.zip": [("qela", PROGRAM, 0o100755), ("escape", b"..", 0o120777),
                 ("escape/outside-link", b"escaped\n", 0o100644)],
    "no-program.zip": [("libqela_scr.so", b"new library\n", 0o100644)],
}


def main():
    pk = bytes.fromhex(node("keygen", SEED.hex()))
    assert len(pk) == 1952
    with open(os.path.join(HERE, "update-signing.pub"), "wb") as f:
        f.write(pk)
    key_id = hashlib.sha256(pk).hexdigest()[:32]
    manifest = {"platform": PLATFORM, "version": VERSION, "key_id": key_id, "packages": {}}
    for name, entries in PACKAGES.items():
        path = os.path.join(HERE, name)
        with zipfile.ZipFile(path, "w") as z:
            for member, data, mode in entries:
                entry(z, member, data, mode)
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        message = f"QELA-UPDATE|{PLATFORM}|{VERSION}|{digest}"
        sig = bytes.fromhex(node("sign", SEED.hex(), message.encode().hex(), CONTEXT.hex()))
        assert len(sig) == 3309
        assert node("verify", pk.hex(), message.encode().hex(), sig.hex(), CONTEXT.hex()) == "true"
        text = ("QELA-UPDATE-SIG v1\n" f"key: {key_id}\n" f"message: {message}\n"
                f"signature: {base64.b64encode(sig).decode()}\n")
        with open(path + ".sig", "w", newline="\n") as f:
            f.write(text)
        manifest["packages"][name] = digest
    with open(os.path.join(HERE, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
