#!/usr/bin/env python3
"""Canonical texts and a signed share approval whose strings hold surrogates without their
partner ("\\ud800" alone), which JSON allows and the phone's canonical form escapes one code unit
at a time. Kept apart from approval.json, which readers that refuse such strings also read.

Uses the independent writer of approval_golden.py (Python `json` keeps an unpaired surrogate
as one code unit of its str) and Ed25519 from Python `cryptography`; no ML-DSA-65, so no npm:

    python3 surrogates_golden.py surrogates.json
"""

import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from approval_golden import (ED25519_SEED, HASH, a1_statement, action_digest, b64, b64url,
                             canonical, evidence_base, fingerprint)

# Alone, at either end of a text, two highs before a pair, a low before a high, U+FFFF beside
# one, and as a key sorted among its neighbours in UTF-16 code units.
CANONICAL_CASES = [
    ("unpaired surrogates",
     '["\\ud800", "a\\udc00", "\\udbff\\ud800\\udc00z", "\\ude00\\ud83d", "\\uffff\\udfff"]'),
    ("unpaired surrogate keys", '{"\\ud800": 1, "\\ue000": 2, "\\ud7ff": 3, "\\udfff": 4}'),
]

# A member of the share that the PC does not compare, and the device name, hold one each: the
# digest covers the share as the phone wrote it; the statement's fields hold none, since the
# statement is signed as UTF-8.
SHARE = ('{"email": "kim@example.com", "hours": 24.0, "max_opens": null, '
         '"note": "memo \\ud800 \\udc00 end"}')


def make():
    canon = [{"name": name, "json": text, "canonical": canonical(json.loads(text))}
             for name, text in CANONICAL_CASES]

    ed = Ed25519PrivateKey.from_private_bytes(ED25519_SEED)
    ed_pub = ed.public_key().public_bytes(serialization.Encoding.Raw,
                                          serialization.PublicFormat.Raw)
    ev = evidence_base(10, "SHARE_GRANT", "file-05", SHARE, "phone-ed25519")
    ev["device_name"] = "Galaxy \udbff"
    ev["public_key"] = b64(ed_pub)
    statement = a1_statement(ev)
    ev["proof"] = b64url(ed.sign(statement.encode("utf-8")))
    action_text, digest = action_digest("SHARE_GRANT", "file-05", HASH, ev["share_request"])
    assert digest == ev["action_digest"]
    statements = [{"name": "ed25519 share, unpaired surrogates", "evidence": ev,
                   "statement": statement, "action_canonical": action_text,
                   "confirmation_code": fingerprint(ed_pub, None)}]
    return {"canonical": canon, "statements": statements}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "w", encoding="ascii") as f:
        json.dump(make(), f, indent=1, ensure_ascii=True)
        f.write("\n")
