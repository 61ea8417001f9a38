#include "core/fndsa.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include "core/keccak.hpp"
#include "vectors.hpp"

using namespace corvane;
using corvane::testing::hex_bytes;

namespace {

const nlohmann::json& vectors() {
  static const nlohmann::json v = corvane::testing::load_vectors("fndsa.json");
  return v;
}

std::vector<nlohmann::json> cases_of(const std::string& op) {
  std::vector<nlohmann::json> out;
  for (const auto& c : vectors()["cases"])
    if (c["op"] == op) out.push_back(c);
  return out;
}

TEST(FnDsa, NobleSignaturesVerifyWithNoblesVerdict) {
  auto cases = cases_of("verify");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes pk = hex_bytes(c["public_key"]), sig = hex_bytes(c["signature"]);
    Bytes msg = hex_bytes(c["message"]), ctx = hex_bytes(c["context"]);
    Bytes repr = hex_bytes(c["representative"]);
    ASSERT_EQ(repr.size(), fndsa::kRepresentativeBytes);
    bool valid = c["valid"];
    EXPECT_EQ(fndsa::verify_representative(pk, repr.data(), sig), valid);
    // The full entry point agrees whenever the representative is the one of
    // this key, message and context.
    std::uint8_t mine[64];
    ASSERT_TRUE(fndsa::message_representative(pk, msg, ctx, mine));
    if (Bytes(mine, mine + 64) == repr) {
      EXPECT_EQ(fndsa::verify(pk, msg, ctx, sig), valid);
    }
  }
}

}  // namespace

namespace {

// noble's secret key encoding: header 0x59, then f and g in 6 bits and F in
// 8 bits, each coefficient's bits most significant first.
Bytes noble_secret_key(const fndsa::KeyPair& kp) {
  Bytes sk(1 + 384 + 384 + 512, 0);
  sk[0] = 0x59;
  std::size_t bit = 8;
  auto put = [&](const std::int8_t* poly, unsigned bits) {
    for (std::size_t u = 0; u < fndsa::kN; ++u)
      for (unsigned b = bits; b-- > 0; ++bit)
        sk[bit / 8] |= static_cast<std::uint8_t>(((static_cast<unsigned>(poly[u]) >> b) & 1u) << (7 - bit % 8));
  };
  put(kp.f, 6);
  put(kp.g, 6);
  put(kp.F, 8);
  return sk;
}

TEST(FnDsa, KeygenMatchesNobleForTheGenerationSeed) {
  auto cases = cases_of("keygen");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes seed = hex_bytes(c["seed"]), gs = hex_bytes(c["gen_seed"]);
    std::uint8_t mine[32];
    fndsa::generation_seed(seed.data(), mine);
    EXPECT_EQ(Bytes(mine, mine + 32), gs);
    auto kp = std::make_unique<fndsa::KeyPair>();
    fndsa::keygen(gs.data(), *kp);
    EXPECT_EQ(to_hex(ByteView(kp->pk, fndsa::kPublicKeyBytes)), c["public_key"].get<std::string>());
    EXPECT_EQ(to_hex(noble_secret_key(*kp)), c["secret_key"].get<std::string>());
  }
}

}  // namespace

namespace {

Bytes public_key_of(const Bytes& seed) {
  Bytes pk(fndsa::kPublicKeyBytes);
  fndsa::public_key_from_seed(seed.data(), pk.data());
  return pk;
}

Bytes sign_with(const Bytes& seed, ByteView msg, ByteView ctx) {
  std::uint8_t nonce[fndsa::kNonceBytes];
  for (std::size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<std::uint8_t>(std::rand());
  Bytes sig(fndsa::kSignatureBytes);
  fndsa::sign(seed.data(), msg, ctx, nonce, sig.data());
  return sig;
}

ByteView text(const char* s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }

TEST(FnDsa, SameSeedSameKey) {
  Bytes seed(32, 0x42);
  EXPECT_EQ(public_key_of(seed), public_key_of(seed));
  Bytes other = seed;
  other[31] ^= 1;
  EXPECT_NE(public_key_of(seed), public_key_of(other));
}

TEST(FnDsa, SignaturesVerifyAndBindKeyMessageAndContext) {
  Bytes seed(32, 0x17), msg(32, 0xab);
  Bytes pk = public_key_of(seed);
  Bytes sig = sign_with(seed, msg, text("HGNU-QB-g9"));
  ASSERT_EQ(sig[0], fndsa::kSignatureHeader);
  EXPECT_TRUE(fndsa::verify(pk, msg, text("HGNU-QB-g9"), sig));
  // Fresh sampler randomness: two signatures even under one nonce differ.
  EXPECT_NE(sig, sign_with(seed, msg, text("HGNU-QB-g9")));

  EXPECT_FALSE(fndsa::verify(pk, msg, text("BNHR-NLTFOD-j7"), sig));
  EXPECT_FALSE(fndsa::verify(pk, msg, text(""), sig));
  Bytes msg2 = msg;
  msg2[0] ^= 1;
  EXPECT_FALSE(fndsa::verify(pk, msg2, text("HGNU-QB-g9"), sig));
  Bytes seed2(32, 0x18);
  EXPECT_FALSE(fndsa::verify(public_key_of(seed2), msg, text("HGNU-QB-g9"), sig));

  struct Case {
    const char* name;
    std::function<void(Bytes&, Bytes&)> change;
  };
  const Case cases[] = {
      {"signature header", [](Bytes& s, Bytes&) { s[0] = 0x29; }},
      {"signature one byte short", [](Bytes& s, Bytes&) { s.pop_back(); }},
      {"signature one byte long", [](Bytes& s, Bytes&) { s.push_back(0); }},
      {"nonce", [](Bytes& s, Bytes&) { s[1] ^= 0x80; }},
      {"compressed s2", [](Bytes& s, Bytes&) { s[60] ^= 0x01; }},
      {"padding", [](Bytes& s, Bytes&) { s.back() = 0x01; }},
      {"all zero signature", [](Bytes& s, Bytes&) { std::fill(s.begin(), s.end(), 0); }},
      {"key header", [](Bytes&, Bytes& k) { k[0] = 0x0a; }},
      {"key coefficient >= q",
       [](Bytes&, Bytes& k) {
         k[1] = 0xff;
         k[2] |= 0xfc;
       }},
      {"key one byte short", [](Bytes&, Bytes& k) { k.pop_back(); }},
      {"empty key", [](Bytes&, Bytes& k) { k.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s = sig, k = pk;
    c.change(s, k);
    EXPECT_FALSE(fndsa::verify(k, msg, text("HGNU-QB-g9"), s));
  }
}

TEST(FnDsa, LongContextIsRefused) {
  Bytes seed(32, 3), msg(32, 4), ctx(256, 'c');
  Bytes sig = sign_with(seed, msg, ctx);
  EXPECT_EQ(sig, Bytes(fndsa::kSignatureBytes, 0));
  Bytes pk = public_key_of(seed);
  Bytes ok = sign_with(seed, msg, ByteView(ctx).first(255));
  EXPECT_TRUE(fndsa::verify(pk, msg, ByteView(ctx).first(255), ok));
  EXPECT_FALSE(fndsa::verify(pk, msg, ctx, ok));
}

// Native signatures over keys of the vectors, accepted by noble when the
// vectors were made. Setting CORVANE_FNDSA_DUMP=file writes fresh ones for
// the generator to check.
TEST(FnDsa, NativeSignaturesAcceptedByNoble) {
  auto native = cases_of("native");
  EXPECT_FALSE(native.empty()) << "rerun vectors/gen/fndsa.mjs with a dump";
  for (const auto& c : native) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_TRUE(c["valid"].get<bool>());
    Bytes pk = hex_bytes(c["public_key"]), sig = hex_bytes(c["signature"]);
    Bytes repr = hex_bytes(c["representative"]);
    EXPECT_EQ(public_key_of(hex_bytes(c["seed"])), pk);
    EXPECT_TRUE(fndsa::verify_representative(pk, repr.data(), sig));
    EXPECT_TRUE(fndsa::verify(pk, hex_bytes(c["message"]), hex_bytes(c["context"]), sig));
  }
  const char* dump = std::getenv("CORVANE_FNDSA_DUMP");
  if (!dump) return;
  nlohmann::json out = nlohmann::json::array();
  int i = 0;
  for (const auto& c : cases_of("keygen")) {
    Bytes seed = hex_bytes(c["seed"]);
    Bytes msg(32, static_cast<std::uint8_t>(i)), ctx = i % 2 ? Bytes{} : Bytes{'H', 'G', 'N', 'U'};
    Bytes pk = public_key_of(seed), sig = sign_with(seed, msg, ctx);
    std::uint8_t repr[64];
    fndsa::message_representative(pk, msg, ctx, repr);
    out.push_back({{"seed", to_hex(seed)},
                   {"public_key", to_hex(pk)},
                   {"message", to_hex(msg)},
                   {"context", to_hex(ctx)},
                   {"representative", to_hex(ByteView(repr, 64))},
                   {"signature", to_hex(sig)}});
    if (++i == 6) break;
  }
  std::ofstream(dump) << out.dump(1);
}

}  // namespace

#include "../src/fndsa_internal.hpp"
#include "portable_path.hpp"

namespace {

class FnDsaPath : public corvane::testing::AllPaths {};
INSTANTIATE_TEST_SUITE_P(Paths, FnDsaPath, corvane::testing::kAllPaths, corvane::testing::path_name);

using fndsa::detail::kQ;

// a * b in Z_q[x]/(x^512 + 1), the slow way.
std::vector<std::uint16_t> schoolbook(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  std::vector<std::uint64_t> acc(fndsa::kN, 0);
  for (std::size_t i = 0; i < fndsa::kN; ++i)
    for (std::size_t j = 0; j < fndsa::kN; ++j) {
      const std::uint64_t p = std::uint64_t{a[i]} * b[j];
      if (i + j < fndsa::kN)
        acc[i + j] += p;
      else
        acc[i + j - fndsa::kN] += std::uint64_t{kQ} * kQ - p;
    }
  std::vector<std::uint16_t> out(fndsa::kN);
  for (std::size_t u = 0; u < fndsa::kN; ++u) out[u] = static_cast<std::uint16_t>(acc[u] % kQ);
  return out;
}

// Products through the transform against schoolbook products, on inputs
// that reach the ends of [0, q) (where lazy reductions overflow first),
// and the transform itself the same on every path.
TEST_P(FnDsaPath, TransformMultipliesLikeSchoolbook) {
  std::mt19937 rng(12289);
  struct Input {
    const char* name;
    std::function<std::uint16_t(std::size_t)> coef;
  };
  const Input inputs[] = {
      {"random", [&](std::size_t) { return static_cast<std::uint16_t>(rng() % kQ); }},
      {"all q-1", [](std::size_t) { return static_cast<std::uint16_t>(kQ - 1); }},
      {"zeros and q-1", [](std::size_t u) { return static_cast<std::uint16_t>(u % 3 ? kQ - 1 : 0); }},
      {"x^511", [](std::size_t u) { return static_cast<std::uint16_t>(u == 511); }},
      {"one", [](std::size_t u) { return static_cast<std::uint16_t>(u == 0); }},
  };
  std::vector<std::uint16_t> ntt_portable;
  for (const auto& x : inputs) {
    for (const auto& y : inputs) {
      SCOPED_TRACE(std::string(x.name) + " * " + y.name);
      std::vector<std::uint16_t> a(fndsa::kN), b(fndsa::kN);
      for (std::size_t u = 0; u < fndsa::kN; ++u) a[u] = x.coef(u);
      for (std::size_t u = 0; u < fndsa::kN; ++u) b[u] = y.coef(u);
      const auto want = schoolbook(a, b);
      std::vector<std::uint16_t> ta = a, tb = b;
      fndsa::detail::ntt(ta.data());
      fndsa::detail::ntt(tb.data());
      for (std::uint16_t v : ta) ASSERT_LT(v, kQ);
      {
        // The transform is one map: the portable result is the reference.
        corvane::testing::PathLimit portable(corvane::testing::Limit::portable);
        std::vector<std::uint16_t> pa = a;
        fndsa::detail::ntt(pa.data());
        EXPECT_EQ(pa, ta);
      }
      dispatch::set_limit(GetParam());
      std::vector<std::uint16_t> back = ta;
      fndsa::detail::intt(back.data());
      EXPECT_EQ(back, a);
      fndsa::detail::mul_pointwise(ta.data(), tb.data());
      for (std::uint16_t v : ta) ASSERT_LT(v, kQ);
      fndsa::detail::intt(ta.data());
      EXPECT_EQ(ta, want);
    }
  }
}

// Keys, signatures and verdicts of the vectors on each path.
TEST_P(FnDsaPath, VectorsHoldOnEveryPath) {
  for (const auto& c : cases_of("verify")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes pk = hex_bytes(c["public_key"]), sig = hex_bytes(c["signature"]);
    Bytes repr = hex_bytes(c["representative"]);
    EXPECT_EQ(fndsa::verify_representative(pk, repr.data(), sig), c["valid"].get<bool>());
  }
  for (const auto& c : cases_of("native")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes pk = hex_bytes(c["public_key"]), sig = hex_bytes(c["signature"]);
    EXPECT_EQ(public_key_of(hex_bytes(c["seed"])), pk);
    EXPECT_TRUE(fndsa::verify(pk, hex_bytes(c["message"]), hex_bytes(c["context"]), sig));
    Bytes mine = sign_with(hex_bytes(c["seed"]), hex_bytes(c["message"]), hex_bytes(c["context"]));
    EXPECT_TRUE(fndsa::verify(pk, hex_bytes(c["message"]), hex_bytes(c["context"]), mine));
  }
}

// Key pairs of many generation seeds against noble's (vectors/gen/
// fndsa-keygen.json), on each path: a candidate kept or rejected otherwise
// than by the reference generator, or another (F, G), changes the hashes.
// Spread over threads.
TEST_P(FnDsaPath, KeygenMatchesNobleOverManySeeds) {
  static const nlohmann::json file = corvane::testing::load_vectors("gen/fndsa-keygen.json");
  const auto& cases = file["cases"];
  ASSERT_GE(cases.size(), 5000u);
#if defined(__SANITIZE_ADDRESS__)
  // The unoptimised sanitizer build checks memory on a sample; the
  // optimised build checks every seed.
  constexpr std::size_t kStride = 50;
#else
  constexpr std::size_t kStride = 1;
#endif
  const unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  std::atomic<unsigned> mismatches{0};
  std::atomic<std::size_t> first{cases.size()};
  auto work = [&](unsigned t) {
    auto kp = std::make_unique<fndsa::KeyPair>();
    for (std::size_t i = t * kStride; i < cases.size(); i += threads * kStride) {
      const Bytes gs = hex_bytes(cases[i]["gen_seed"]);
      fndsa::keygen(gs.data(), *kp);
      std::uint8_t pk_hash[32], sk_hash[32];
      keccak::sha3_256(kp->pk, fndsa::kPublicKeyBytes, pk_hash);
      const Bytes sk = noble_secret_key(*kp);
      keccak::sha3_256(sk.data(), sk.size(), sk_hash);
      if (to_hex(ByteView(pk_hash, 32)) != cases[i]["public_key_sha3"].get<std::string>() ||
          to_hex(ByteView(sk_hash, 32)) != cases[i]["secret_key_sha3"].get<std::string>()) {
        ++mismatches;
        std::size_t cur = first.load();
        while (i < cur && !first.compare_exchange_weak(cur, i)) {
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (auto& th : pool) th.join();
  EXPECT_EQ(mismatches.load(), 0u) << "first differing seed: case " << first.load();
}

// The fallback for keys whose numbers may not fit the public words (never
// met by the seeds above) solves as the fast path does: the same (F, G) for
// the kept candidates of noble's seeds.
TEST(FnDsa, WideSolverGivesTheSameSolution) {
  static const nlohmann::json file = corvane::testing::load_vectors("gen/fndsa-keygen.json");
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kKeys = 3;
#else
  constexpr std::size_t kKeys = 20;
#endif
  auto kp = std::make_unique<fndsa::KeyPair>();
  std::int8_t F[fndsa::kN], G[fndsa::kN];
  for (std::size_t i = 0; i < kKeys; ++i) {
    const Bytes gs = hex_bytes(file["cases"][i]["gen_seed"]);
    fndsa::keygen(gs.data(), *kp);
    ASSERT_TRUE(fndsa::detail::solve_ntru_wide(kp->f, kp->g, F, G)) << "case " << i;
    EXPECT_EQ(std::memcmp(F, kp->F, sizeof F), 0) << "case " << i;
    EXPECT_EQ(std::memcmp(G, kp->G, sizeof G), 0) << "case " << i;
  }
}

// Key generation's vector code (the sampler, the transforms and rebuilds
// modulo the word primes, the products of the deepest levels) against the
// portable code, over more keys than the vectors hold.
TEST(FnDsa, KeygenSameOnVectorAndPortablePaths) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr unsigned kSeeds = 30;
#else
  constexpr unsigned kSeeds = 300;
#endif
  auto fast = std::make_unique<fndsa::KeyPair>();
  auto portable = std::make_unique<fndsa::KeyPair>();
  for (unsigned i = 0; i < kSeeds; ++i) {
    const std::uint8_t tag[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0xa5};
    std::uint8_t gs[32];
    keccak::shake256(tag, sizeof tag, gs, sizeof gs);
    fndsa::keygen(gs, *fast);
    {
      corvane::testing::PathLimit limit(corvane::testing::Limit::portable);
      fndsa::keygen(gs, *portable);
    }
    ASSERT_EQ(std::memcmp(fast.get(), portable.get(), sizeof *fast), 0) << "seed " << i;
  }
}

}  // namespace
