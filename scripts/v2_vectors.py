#!/usr/bin/python3
"""Writes docs/format-vectors.json: test vectors for the chunked sealed format (v2) and the claim
token, computed here from the written format with Python's cryptography package (Debian's
python3-cryptography), independently of the C++ code that the vectors then check.

Usage: scripts/v2_vectors.py [OUTPUT]   (default docs/format-vectors.json)
"""
import base64
import hashlib
import json
import pathlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = bytes([0x8B]) + b"KORVEL" + bytes([0x02])
CHUNK = 65536
KEY = bytes(range(32))
SALT = bytes(range(0xA0, 0xC0))
CONTENTS_RULE = "byte i of the contents is i mod 251"
# Sealed bytes are written out in full up to this length; longer ones by their SHA-256 only.
HEX_LIMIT = 1024


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def b64url(data):
    return base64.urlsafe_b64encode(data).decode("ascii")


def contents(length):
    return bytes(i % 251 for i in range(length))


def seal(key, salt, metadata, data):
    commitment = hkdf(key, salt, b"korvel v2 commitment")
    metadata_key = hkdf(key, salt, b"korvel v2 metadata")
    contents_key = hkdf(key, salt, b"korvel v2 contents")
    header = MAGIC + salt + commitment + (len(metadata) + 16).to_bytes(4, "big")
    out = bytearray(header)
    out += AESGCM(metadata_key).encrypt(bytes(12), metadata, header)
    gcm = AESGCM(contents_key)
    count = max(1, -(-len(data) // CHUNK))
    for i in range(count):
        last = i == count - 1
        nonce = i.to_bytes(11, "big") + (b"\x01" if last else b"\x00")
        out += gcm.encrypt(nonce, data[i * CHUNK:(i + 1) * CHUNK], None)
    return bytes(out)


CASES = [
    ("empty", "empty.txt", 0),
    ("one byte", "one.bin", 1),
    ("one full chunk", "chunk.bin", CHUNK),
    ("a full chunk and one byte", "chunk+1.bin", CHUNK + 1),
    # The name as the client writes it: UTF-8 kept, "<" and ">" escaped.
    ("several chunks, escaped name", "r\u00e9sum\u00e9 \\u003cdraft\\u003e.pdf", 200000),
]


def main():
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "docs/format-vectors.json")
    claim = hkdf(KEY, b"", b"korvel v2 claim token")
    vectors = []
    for title, name, length in CASES:
        metadata = ('{"filename":"%s","size":%d}' % (name, length)).encode("utf-8")
        sealed = seal(KEY, SALT, metadata, contents(length))
        vector = {
            "title": title,
            "metadata": metadata.decode("utf-8"),
            "metadata_hex": metadata.hex(),
            "contents_length": length,
            "sealed_length": len(sealed),
            "sealed_sha256": hashlib.sha256(sealed).hexdigest(),
        }
        if len(sealed) <= HEX_LIMIT:
            vector["sealed_hex"] = sealed.hex()
        vectors.append(vector)
    document = {
        "about": "Test vectors for the chunked sealed format (v2) and the claim token; see "
                 "docs/format.md. Every vector uses the key and salt below.",
        "key_hex": KEY.hex(),
        "key_text": b64url(KEY),
        "salt_hex": SALT.hex(),
        "commitment_hex": hkdf(KEY, SALT, b"korvel v2 commitment").hex(),
        "metadata_key_hex": hkdf(KEY, SALT, b"korvel v2 metadata").hex(),
        "contents_key_hex": hkdf(KEY, SALT, b"korvel v2 contents").hex(),
        "claim_token_hex": claim.hex(),
        "claim_token_text": b64url(claim),
        "claim_hash_text": b64url(hashlib.sha256(claim).digest()),
        "contents_rule": CONTENTS_RULE,
        "vectors": vectors,
    }
    output.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
