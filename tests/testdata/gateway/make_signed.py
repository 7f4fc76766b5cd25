#!/usr/bin/env python3
"""Makes the signed answer fixtures for the Gateway verifier tests.

Independent of our own code: the canonical texts are the hand-written files in
../protocol/canonical/*.canonical; this script only signs them with the
`cryptography` package and wraps the hand-written received bodies
(*.in.json) with a "gateway_sig" member.

Signature rules: Ed25519 signs the 32-byte SHA-256 digest of the canonical
text as its message; ECDSA P-256 hashes the canonical text with SHA-256 (DER
signature).

Writes, for each case NAME and key type ALG (ed25519, p256):
  signed/NAME.ALG.json             must verify
  signed/NAME.ALG.equivalent.json  the same answer spelled differently; must verify
  signed/NAME.ALG.tampered.json    content changed after signing; must fail
and keys.json (public keys, signer IDs, P-256 edge-case points).

ECDSA signatures are randomised, so re-running changes the p256 files; all of
them stay valid. Run: python3 tests/testdata/gateway/make_signed.py
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

HERE = os.path.dirname(os.path.abspath(__file__))
CANON = os.path.join(HERE, "..", "protocol", "canonical")
OUT = os.path.join(HERE, "signed")

# Fixed test-only keys, so the public keys in keys.json stay stable.
ED_SEED = bytes(range(1, 33))
P256_SCALAR = int("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", 16)

# (search, replace) on the received body: same canonical text.
EQUIVALENT = {
    "numbers": [(b'"n4": 9007199254740993', b'"n4": 9007199254740992.0'), (b'"n1": 1.0', b'"n1": 1')],
    "strings": [(b'"e":"\\u00e9"', b'"e":"\xc3\xa9"'), (b'"slash":"\\/x/"', b'"slash":"/x/"'),
                (b'"html":"<b>', b'"html":"\\u003cb\\u003E')],
    "order": [(b'"alpha":1,"Zeta":2', b'"Zeta":2,"alpha":1')],
    "nested": [(b'\r\n\t', b' ')],
    "poll": [(b'"ttl_seconds":300', b'"ttl_seconds":3e2'), (b'"type":"cert_response"', b'"type":"cert\\u005fresponse"')],
    "empty": [(b'{ }', b'{\n}')],
}
# (search, replace) on the received body: content changed after signing.
TAMPERED = {
    "numbers": [(b'"n1": 1.0', b'"n1": 1.5')],
    "strings": [(b'"tab":"\\t"', b'"tab":" "')],
    "order": [(b'"alpha":1', b'"alpha":2')],
    "nested": [(b'"gateway_sig" : { "signature" : "x", "signer_id": "y" }, ', b'')],
    "poll": [(b',"audit_ref":"A-77"', b'')],
    "empty": [(b'{ }', b'{"x":1}')],
}


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def insert_sig(body: bytes, sig_member: bytes) -> bytes:
    """Puts the "gateway_sig" member first in the received object."""
    start = body.index(b"{") + 1
    rest = body[start:]
    sep = b"," if rest.strip() not in (b"}",) else b""
    return body[:start] + b"\n  " + sig_member + sep + rest


def apply(body: bytes, edits) -> bytes:
    for old, new in edits:
        if old not in body:
            sys.exit(f"edit {old!r} not found")
        body = body.replace(old, new, 1)
    return body


def p256_edge_points():
    """Compressed points for the key checks: hex text of 33 bytes each."""
    p = 2**256 - 2**224 + 2**192 + 2**96 - 1
    b = int("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b", 16)

    def has_root(x):
        rhs = (x * x * x - 3 * x + b) % p
        return rhs == 0 or pow(rhs, (p - 1) // 2, p) == 1

    x_off = next(x for x in range(1, 1000) if not has_root(x))
    x_on = next(x for x in range(1, 1000) if has_root(x) and x + p < 2**256)
    return {
        "x_not_on_curve": "02" + x_off.to_bytes(32, "big").hex(),
        "x_equals_p": "02" + p.to_bytes(32, "big").hex(),
        # X - p is a valid X; the unreduced form must still be refused.
        "x_above_p": "02" + (x_on + p).to_bytes(32, "big").hex(),
        "x_above_p_reduced": "02" + x_on.to_bytes(32, "big").hex(),
    }


def main():
    ed_key = ed25519.Ed25519PrivateKey.from_private_bytes(ED_SEED)
    ed_pub = ed_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    p_key = ec.derive_private_key(P256_SCALAR, ec.SECP256R1())
    p_pub = p_key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
    flipped = bytes([p_pub[0] ^ 1]) + p_pub[1:]

    keys = {
        "ed25519": {"public_key": b64(ed_pub), "signer_id": hashlib.sha256(ed_pub).hexdigest()},
        "p256": {"public_key": b64(p_pub), "signer_id": hashlib.sha256(p_pub).hexdigest(),
                 "flipped_parity": flipped.hex(),
                 "uncompressed": p_key.public_key().public_bytes(
                     serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex()},
        "p256_edge": p256_edge_points(),
    }

    def sign(alg: str, canonical: bytes) -> bytes:
        if alg == "ed25519":
            return ed_key.sign(hashlib.sha256(canonical).digest())
        return p_key.sign(canonical, ec.ECDSA(hashes.SHA256()))

    os.makedirs(OUT, exist_ok=True)
    names = sorted(f[: -len(".canonical")] for f in os.listdir(CANON) if f.endswith(".canonical"))
    for name in names:
        canonical = open(os.path.join(CANON, name + ".canonical"), "rb").read()
        body = open(os.path.join(CANON, name + ".in.json"), "rb").read()
        for alg in ("ed25519", "p256"):
            sig = {
                "key_type": alg,
                "signed_at": "2026-01-02T03:04:05.123456789Z",
                "signer_id": keys[alg]["signer_id"],
                "source": "software",
                "signature": b64(sign(alg, canonical)),
            }
            member = b'"gateway_sig": ' + json.dumps(sig).encode()
            signed = insert_sig(body, member)
            open(os.path.join(OUT, f"{name}.{alg}.json"), "wb").write(signed)
            open(os.path.join(OUT, f"{name}.{alg}.equivalent.json"), "wb").write(
                insert_sig(apply(body, EQUIVALENT[name]), member))
            open(os.path.join(OUT, f"{name}.{alg}.tampered.json"), "wb").write(
                insert_sig(apply(body, TAMPERED[name]), member))

    with open(os.path.join(HERE, "keys.json"), "w") as f:
        json.dump(keys, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
