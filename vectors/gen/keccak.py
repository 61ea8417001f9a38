#!/usr/bin/env python3
"""Writes vectors/keccak.json from Python's hashlib, an implementation of
FIPS 202 independent of ours. Run from the repository root."""
import hashlib
import json

msgs = [b"", b"abc", bytes(range(200)), b"\xa3" * 200, bytes(i * 7 & 255 for i in range(1000))]
ops = [
    ("sha3_256", lambda m: hashlib.sha3_256(m).hexdigest()),
    ("sha3_512", lambda m: hashlib.sha3_512(m).hexdigest()),
    ("shake128", lambda m: hashlib.shake_128(m).hexdigest(300)),
    ("shake256", lambda m: hashlib.shake_256(m).hexdigest(300)),
]
cases = [{"name": f"{name} len {len(m)}", "op": name, "hex": m.hex(), "out": f(m)} for m in msgs for name, f in ops]
with open("vectors/keccak.json", "w") as out:
    json.dump({"about": "FIPS 202 hashes and XOFs (outputs from Python's hashlib); XOF outputs are 300 bytes",
               "cases": cases}, out, indent=1)
