#!/usr/bin/python3
"""Writes docs/format-vectors.json: test vectors for the chunked sealed format (v2), the claim
token and the revoke token, computed here from the written format with Python's cryptography
package (Debian's python3-cryptography) and, for the revoke token, Python's own hmac and hashlib,
independently of the C++ code that the vectors then check.

Usage: scripts/v2_vectors.py [OUTPUT]   (default docs/format-vectors.json)
       scripts/v2_vectors.py --fuzz-seeds DIR
The second form writes seeds for fuzz/fuzz_v2_open instead: two bytes that choose the piece
sizes, then a drop sealed under that target's key (each file named by its SHA-1, as libFuzzer
names corpus files).
"""
import base64
import hashlib
import hmac
import json
import os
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


def hkdf_stdlib(ikm, salt, info):
    """HKDF-SHA-256 for 32 bytes (one block of the expand step) from hmac alone."""
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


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


FUZZ_KEY = bytes([1, 2, 3, 4, 5, 6, 7, 8]) + bytes(24)


def write_fuzz_seeds(directory):
    directory.mkdir(parents=True, exist_ok=True)
    seeds = []
    for length in (0, 1, 300, CHUNK, CHUNK + 1):
        metadata = ('{"filename":"f%d.bin","size":%d}' % (length, length)).encode()
        seeds.append(bytes([3, 5]) + seal(FUZZ_KEY, os.urandom(32), metadata, contents(length)))
    drop = seal(FUZZ_KEY, os.urandom(32), b'{"filename":"a","size":5}', b"hello")
    seeds.append(bytes([0, 0]) + drop)
    seeds.append(bytes([1, 1]) + drop[:76])  # the header alone
    seeds.append(bytes([0, 0]) + seal(bytes(32), os.urandom(32), b'{"size":1}', b"x"))  # other key
    seeds.append(bytes([0, 0]) + seal(FUZZ_KEY, os.urandom(32), b'{"filename":"n"}', b""))  # no size
    for seed in seeds:
        (directory / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fuzz-seeds":
        write_fuzz_seeds(pathlib.Path(sys.argv[2]))
        return
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "docs/format-vectors.json")
    claim = hkdf(KEY, b"", b"korvel v2 claim token")
    revoke = hkdf_stdlib(KEY, b"", b"korvel revoke token")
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
        "about": "Test vectors for the chunked sealed format (v2), the claim token and the "
                 "revoke token; see "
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
        "revoke_token_hex": revoke.hex(),
        "revoke_token_text": b64url(revoke),
        "revoke_hash_text": b64url(hashlib.sha256(revoke).digest()),
        "contents_rule": CONTENTS_RULE,
        "vectors": vectors,
    }
    output.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
