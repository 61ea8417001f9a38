#!/usr/bin/env python3
"""Writes vectors/channels.json: channel key paths, the 48-bit shachain and its
points, and commitment transactions byte for byte. Everything is computed
here from Python's hashlib and hmac, a model independent of the native code:
derivation, tagged hashes, policy and lock encodings, the commitment's outputs
and their order, the transaction encoding, txid and signature hashes.
Run from the repository root."""
import hashlib
import hmac
import json

HARDENED = 1 << 31
MASK48 = (1 << 48) - 1
U64 = (1 << 64) - 1
ML_DSA_65 = 1
ML_DSA_65_KEY = 1952
INDEX_ERROR = "index must be < 2^31 (all derivation is hardened)"


# ---- encoding and hashing -------------------------------------------------

def varint(n):
    if n <= 252:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def u32(n):
    return n.to_bytes(4, "little")


def u64(n):
    return n.to_bytes(8, "little")


def var_bytes(b):
    return varint(len(b)) + b


def sha3(b):
    return hashlib.sha3_256(b).digest()


def tagged(tag, data):
    t = b"CRVN/" + tag.encode()
    return sha3(varint(len(t)) + t + data)


# ---- derivation -----------------------------------------------------------

def hmac512(key, msg):
    return hmac.new(key, msg, hashlib.sha3_512).digest()


def derive(seed, path):
    """(key, chain code) of a hardened path like m/9000'/1'/3'/0', or an error."""
    i = hmac512(b"NMWH yirpxn cugw w2", seed)
    key, cc = i[:32], i[32:]
    for part in path.split("/")[1:]:
        index = int(part.rstrip("'"))
        if index >= HARDENED:
            raise ValueError(INDEX_ERROR)
        i = hmac512(cc, b"\x00" + key + (index + HARDENED).to_bytes(4, "big"))
        key, cc = i[:32], i[32:]
    return key, cc


def shachain(seed, n):
    index = ((MASK48 - n) & U64) & MASK48
    v = bytearray(seed)
    for b in range(47, -1, -1):
        if (index >> b) & 1:
            v[b // 8] ^= 1 << (b % 8)
            v = bytearray(sha3(bytes(v)))
    return bytes(v)


# ---- keys, policies, locks ------------------------------------------------

def test_key(label):
    """An ML-DSA-65-shaped public key; the builder never checks key validity."""
    return bytes([ML_DSA_65]) + hashlib.shake_256(label.encode()).digest(ML_DSA_65_KEY)


class Refused(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


def key(k): return ("key", k)
def multi(m, ks): return ("multi", m, ks)
def after(h): return ("after", h)
def older(n): return ("older", n)
def sha3_node(d): return ("sha3", d)
def and_(a, b): return ("and", a, b)
def or_(a, b): return ("or", a, b)


def encode_policy(p):
    t = p[0]
    if t == "key":
        return b"\x01" + var_bytes(p[1])
    if t == "multi":
        return b"\x02" + bytes([p[1]]) + varint(len(p[2])) + b"".join(var_bytes(k) for k in p[2])
    if t == "after":
        return b"\x03" + u32(p[1])
    if t == "older":
        return b"\x04" + u32(p[1])
    if t == "sha3":
        return b"\x05" + p[1]
    if t in ("and", "or"):
        return (b"\x06" if t == "and" else b"\x07") + encode_policy(p[1]) + encode_policy(p[2])
    raise AssertionError(t)


def policy_keys(p):
    t = p[0]
    if t == "key":
        return [p[1]]
    if t == "multi":
        return list(p[2])
    if t in ("and", "or"):
        return policy_keys(p[1]) + policy_keys(p[2])
    return []


def policy_ok(p):
    """The rules that these shapes can break: ranges and a key used twice."""
    def nodes(q):
        yield q
        if q[0] in ("and", "or"):
            yield from nodes(q[1])
            yield from nodes(q[2])
    for q in nodes(p):
        if q[0] == "older" and not 1 <= q[1] <= 65535:
            return False
        if q[0] == "after" and q[1] == 0:
            return False
    ks = policy_keys(p)
    return len(ks) == len(set(ks))


def policy_lock(p):
    mask = 0
    for k in policy_keys(p):
        mask |= {1: 1, 2: 2, 3: 4}.get(k[0], 8)
    return (3, bytes([mask]) + tagged("policy", encode_policy(p)))


def lock_wire(lock):
    return bytes([lock[0]]) + var_bytes(lock[1])


def output_wire(o):
    asset, amount, lock = o
    return asset + u64(amount) + lock_wire(lock)


# ---- commitments ----------------------------------------------------------

NATIVE = bytes(32)
SLOTS = ["funding", "payment", "delayed", "revocation", "anchor"]


def side_keys(labels):
    return dict(zip(SLOTS, (test_key(l) for l in labels)))


def build_commitment(setup, broadcaster, state, h):
    own = side_keys(setup["keys"][broadcaster])
    other = side_keys(setup["keys"][1 - broadcaster])
    d = setup["delays"][broadcaster]
    asset = bytes.fromhex(setup["asset"])
    outs = []  # (asset, amount, lock, kind)

    def check_delay():
        if d == 0 or d > 65535:
            raise Refused("policy-commitment-delay", f"delay {d} is outside 1..65535 blocks")

    def add(a, amount, pol, kind):
        if not policy_ok(pol):
            raise Refused("policy-commitment-keys",
                          f"the {kind} output's policy is refused: policy needs at most 20 distinct keys")
        outs.append((a, amount, policy_lock(pol), kind))

    bal = [int(x) for x in state["balances"]]
    if bal[broadcaster]:
        check_delay()
        add(asset, bal[broadcaster],
            or_(and_(key(other["revocation"]), sha3_node(h)), and_(key(own["delayed"]), older(d))),
            "to-broadcaster")
    if bal[1 - broadcaster]:
        add(asset, bal[1 - broadcaster], and_(key(other["payment"]), older(1)), "to-other")
    add(NATIVE, 10000, or_(key(own["anchor"]), older(16)), "broadcaster's anchor")
    add(NATIVE, 10000, or_(key(other["anchor"]), older(16)), "other's anchor")
    for x in state["htlcs"]:
        amount = int(x["amount"])
        if amount == 0:
            continue
        check_delay()
        if x["expiry"] == 0:
            raise Refused("policy-commitment-expiry", f"HTLC {x['id']} expires at height 0")
        ph = bytes.fromhex(x["payment_hash"])
        if x["offerer"] == broadcaster:
            pol = or_(and_(key(other["revocation"]), sha3_node(h)),
                      or_(and_(key(other["payment"]), sha3_node(ph)),
                          and_(key(own["payment"]), and_(after(x["expiry"]), older(d)))))
            add(asset, amount, pol, "offered HTLC")
        else:
            pol = or_(and_(key(other["revocation"]), sha3_node(h)),
                      or_(and_(key(own["payment"]), and_(sha3_node(ph), older(d))),
                          and_(key(other["payment"]), after(x["expiry"]))))
            add(asset, amount, pol, "received HTLC")
    # Python's sort is stable; the key is asset, amount, then lock wire bytes.
    outs.sort(key=lambda o: (o[0], o[1], lock_wire(o[2])))

    f0 = test_key(setup["keys"][0][0])
    f1 = test_key(setup["keys"][1][0])
    if f0 == f1:
        raise Refused("policy-funding-keys", "the two funding keys are equal")
    funding_lock = policy_lock(multi(2, [f0, f1]))

    def outpoint(o):
        return bytes.fromhex(o["txid"]) + u32(o["vout"])

    inputs = [outpoint(setup["funding_outpoint"])]
    spent = [(asset, int(setup["value"]), funding_lock)]
    if asset != NATIVE and setup["reserve_outpoint"] is not None:
        inputs.append(outpoint(setup["reserve_outpoint"]))
        spent.append((NATIVE, 20000, funding_lock))

    tx = u32(3) + varint(len(inputs)) + b"".join(i + u32(0xFFFFFFFF) for i in inputs)
    tx += varint(len(outs)) + b"".join(output_wire(o[:3]) for o in outs)
    tx += varint(0) * 4  # issuances, mints, freezes, clawbacks
    tx += u32(0) + u32(0)  # lock_time, valid_until (version 3 carries it)
    tx += var_bytes(b"")  # memo
    txid = tagged("txid", tx)
    spent_hash = tagged("spent-outputs", b"".join(output_wire(s) for s in spent))
    sighashes = [tagged("sighash", u32(setup["network_magic"]) + txid + u32(i) + spent_hash)
                 for i in range(len(inputs))]
    return {
        "tx": tx.hex(),
        "txid": txid.hex(),
        "spent": [output_wire(s).hex() for s in spent],
        "sighashes": [s.hex() for s in sighashes],
        "output_kinds": [o[3] for o in outs],
    }


def labels(side, **override):
    return [override.get(s, f"side{side}/{s}") for s in SLOTS]


def setup(asset=NATIVE, value=1_000_000, reserve=False, delays=(144, 6), keys=None):
    return {
        "network_magic": 0xFF4A7EA7,
        "asset": asset.hex(),
        "value": str(value),
        "funding_outpoint": {"txid": sha3(b"funding").hex(), "vout": 1},
        "reserve_outpoint": {"txid": sha3(b"reserve").hex(), "vout": 7} if reserve else None,
        "keys": keys or [labels(0), labels(1)],
        "side1_opening_balance": "0",
        "delays": list(delays),
    }


def htlc(i, offerer, amount, expiry=500_000, hash_label=None):
    return {"id": str(i), "offerer": offerer, "amount": str(amount),
            "payment_hash": sha3((hash_label or f"preimage {i}").encode()).hex(), "expiry": expiry}


def state(number, b0, b1, htlcs=()):
    return {"number": str(number), "balances": [str(b0), str(b1)], "htlcs": list(htlcs)}


def commitment_case(name, s, broadcaster, st):
    h = sha3(f"revocation {name}".encode())
    case = {"name": name, "op": "commitment", "setup": s, "broadcaster": broadcaster, "state": st,
            "revocation_hash": h.hex()}
    try:
        case.update(build_commitment(s, broadcaster, st, h))
    except Refused as r:
        case["code"] = r.code
        case["error"] = r.message
    return case


# ---- cases ----------------------------------------------------------------

cases = []

seed32 = bytes(range(32))
seed64 = bytes(range(0x40, 0x80))
for seed in (seed32, seed64):
    for channel in (0, 1, 42, HARDENED - 1):
        paths = [f"m/9000'/1'/{channel}'/{slot}'" for slot in range(6)]
        nodes = [derive(seed, p) for p in paths]
        cases.append({
            "name": f"channel {channel} of a {len(seed)}-byte seed", "op": "channel_keys",
            "seed": seed.hex(), "channel": channel, "paths": paths,
            "slot_seeds": [n[0].hex() for n in nodes[:5]],
            "shachain_seed": tagged("corvane/channel/shachain", nodes[5][0]).hex(),
        })
cases.append({"name": "channel 2^31 cannot be derived", "op": "channel_keys", "seed": seed32.hex(),
              "channel": HARDENED, "error": INDEX_ERROR})
for chain, index in ((0, 0), (0, 5), (1, 2), (HARDENED - 1, HARDENED - 1)):
    path = f"m/9000'/0'/0'/{chain}'/{index}'"
    cases.append({"name": f"wallet key {chain}/{index}", "op": "wallet_key", "seed": seed32.hex(),
                  "chain": chain, "index": index, "path": path, "key_seed": derive(seed32, path)[0].hex()})
for chain, index in ((HARDENED, 0), (0, HARDENED)):
    cases.append({"name": f"wallet key {chain}/{index} cannot be derived", "op": "wallet_key",
                  "seed": seed32.hex(), "chain": chain, "index": index, "error": INDEX_ERROR})

shachain_seed = sha3(b"shachain seed")
for n in (0, 1, 2, 3, 1000, 1 << 47, MASK48 - 1, MASK48, MASK48 + 1, (1 << 48) + 5, U64):
    secret = shachain(shachain_seed, n)
    cases.append({"name": f"shachain {n}", "op": "shachain", "seed": shachain_seed.hex(), "number": str(n),
                  "secret": secret.hex(), "point": sha3(secret).hex()})
# Independent check of the two ends the rules name.
assert shachain(shachain_seed, MASK48) == shachain_seed
assert shachain(shachain_seed, 1 << 48) == shachain(shachain_seed, 0)

other_asset = sha3(b"an issued coin")
mixed = [htlc(1, 0, 10_000), htlc(2, 1, 9_999), htlc(3, 0, 10_001), htlc(4, 1, 250_000)]
cases += [
    commitment_case("zero balances give only the two anchors", setup(value=20_000), 0, state(0, 0, 0)),
    commitment_case("native coin: anchors sort between smaller and larger outputs",
                    setup(value=1_000_000), 0, state(3, 5_000, 680_000, mixed)),
    commitment_case("native coin, side 1 broadcasts the same state",
                    setup(value=1_000_000), 1, state(3, 5_000, 680_000, mixed)),
    commitment_case("native coin ignores a reserve outpoint", setup(reserve=True), 0, state(1, 400_000, 580_000)),
    commitment_case("other asset with a reserve: anchors first, two inputs",
                    setup(asset=other_asset, reserve=True), 0, state(2, 300_000, 600_000, mixed[:2])),
    commitment_case("other asset without a reserve: one input",
                    setup(asset=other_asset), 1, state(2, 300_000, 600_000, mixed[:2])),
    commitment_case("HTLC offered by side 0 in side 0's commitment", setup(), 0,
                    state(5, 100_000, 100_000, [htlc(9, 0, 70_000)])),
    commitment_case("HTLC offered by side 0 in side 1's commitment", setup(), 1,
                    state(5, 100_000, 100_000, [htlc(9, 0, 70_000)])),
    commitment_case("zero-amount HTLC makes no output and needs no expiry", setup(), 0,
                    state(6, 100_000, 100_000, [htlc(1, 0, 50_000), htlc(2, 1, 0, expiry=0), htlc(3, 1, 40_000)])),
    commitment_case("two identical HTLCs are both kept", setup(), 0,
                    state(7, 1, 2, [htlc(5, 1, 33_333, hash_label="same"), htlc(5, 1, 33_333, hash_label="same")])),
    commitment_case("sixty HTLCs", setup(value=100_000_000), 1,
                    state(8, 1_000_000, 2_000_000,
                          [htlc(i, i % 2, 1_000 * (i % 7) + 10_000, expiry=600_000 + i) for i in range(60)])),
    commitment_case("an unused delay of 0 does not stop the build", setup(delays=(0, 6)), 0,
                    state(1, 0, 980_000)),
    commitment_case("delay 65535 is the largest", setup(delays=(65535, 6)), 0, state(1, 500_000, 480_000)),
    commitment_case("delay 0 under the broadcaster's output", setup(delays=(0, 6)), 0, state(1, 500_000, 480_000)),
    commitment_case("delay 65536 under an HTLC", setup(delays=(144, 65536)), 1,
                    state(1, 0, 0, [htlc(1, 0, 980_000)])),
    commitment_case("expiry 0", setup(), 0, state(1, 0, 0, [htlc(4, 0, 1_000), htlc(7, 1, 2_000, expiry=0)])),
    commitment_case("equal funding keys", setup(keys=[labels(0), labels(1, funding="side0/funding")]), 0,
                    state(0, 980_000, 0)),
    commitment_case("revocation key equal to the delayed key",
                    setup(keys=[labels(0), labels(1, revocation="side0/delayed")]), 0, state(1, 1_000, 979_000)),
    commitment_case("the two payment keys are equal",
                    setup(keys=[labels(0), labels(1, payment="side0/payment")]), 1,
                    state(1, 0, 0, [htlc(1, 1, 980_000)])),
]

with open("vectors/channels.json", "w") as out:
    json.dump({"about": "channel keys, the 48-bit shachain and commitment transactions "
                        "(from vectors/gen/channels.py on Python's hashlib and hmac)",
               "cases": cases}, out, indent=1)
    out.write("\n")
