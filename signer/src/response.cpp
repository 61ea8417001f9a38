#include "signer/response.hpp"

#include <algorithm>
#include <string>

#include "limit_error.hpp"
#include "signer/frames.hpp"

namespace corvane {
namespace {

std::uint64_t var_size(std::uint64_t n) { return varint_size(n) + n; }
std::uint64_t key_size(const PublicKey& k) { return var_size(1 + k.raw.size()); }

// Exactly what encode_fields appends.
std::uint64_t fields_size(const SignerResponse& resp) {
  using namespace response;
  return std::visit(
      [](const auto& r) -> std::uint64_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Keys>) {
          const auto& k = r.keys;
          return key_size(k.funding_key) + key_size(k.payment_key) + key_size(k.delayed_key) +
                 key_size(k.revocation_key) + key_size(k.anchor_key);
        } else if constexpr (std::is_same_v<T, Point>) {
          return 32;
        } else if constexpr (std::is_same_v<T, Flag>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Signatures>) {
          std::uint64_t n = varint_size(r.signatures.size());
          for (const auto& s : r.signatures) n += var_size(s.size());
          return n;
        } else if constexpr (std::is_same_v<T, response::Bytes>) {
          return var_size(r.bytes.size());
        } else if constexpr (std::is_same_v<T, WalletLock>) {
          return 1 + var_size(r.lock.payload.size());
        } else if constexpr (std::is_same_v<T, KeySignatures>) {
          std::uint64_t n = varint_size(r.inputs.size());
          for (const auto& pairs : r.inputs) {
            n += varint_size(pairs.size());
            for (const auto& p : pairs) n += key_size(p.key) + var_size(p.signature.size());
          }
          return n;
        } else if constexpr (std::is_same_v<T, Ok>) {
          return 0;
        } else {
          static_assert(std::is_same_v<T, Rejected>);
          return var_size(r.code.size()) + var_size(r.message.size());
        }
      },
      resp);
}

void put_key(corvane::Bytes& out, const PublicKey& k) {
  write_varint(1 + k.raw.size(), out);
  write_u8(static_cast<std::uint8_t>(k.scheme), out);
  write_raw(k.raw, out);
}

void encode_fields(corvane::Bytes& out, const SignerResponse& resp) {
  using namespace response;
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Keys>) {
          encode_channel_public_keys(out, r.keys);
        } else if constexpr (std::is_same_v<T, Point>) {
          write_array32(r.point, out);
        } else if constexpr (std::is_same_v<T, Flag>) {
          write_u8(r.value ? 1 : 0, out);
        } else if constexpr (std::is_same_v<T, Signatures>) {
          write_varint(r.signatures.size(), out);
          for (const auto& s : r.signatures) write_var_bytes(s, out);
        } else if constexpr (std::is_same_v<T, response::Bytes>) {
          write_var_bytes(r.bytes, out);
        } else if constexpr (std::is_same_v<T, WalletLock>) {
          encode_lock(r.lock, out);
        } else if constexpr (std::is_same_v<T, KeySignatures>) {
          write_varint(r.inputs.size(), out);
          for (const auto& pairs : r.inputs) {
            write_varint(pairs.size(), out);
            for (const auto& p : pairs) {
              put_key(out, p.key);
              write_var_bytes(p.signature, out);
            }
          }
        } else if constexpr (std::is_same_v<T, Ok>) {
        } else {
          static_assert(std::is_same_v<T, Rejected>);
          write_string(r.code, out);
          write_string(r.message, out);
        }
      },
      resp);
}

SignerResult<PublicKey> read_key(Reader& rd) {
  CORVANE_TRY(ByteView wire, rd.read_var_bytes(kMaxFrameKeyBytes));
  CORVANE_TRY(PublicKey key, decode_public_key(wire));
  return key;
}

SignerResult<corvane::Bytes> read_owned(Reader& rd) {
  CORVANE_TRY(ByteView b, rd.read_var_bytes(kMaxFrameBodyBytes));
  return corvane::Bytes(b.begin(), b.end());
}

// Nothing in a body can be longer than the body, so its limit bounds every
// count and length that the response forms leave open.
SignerResult<SignerResponse> read_response(Reader& rd, std::uint8_t tag) {
  using namespace response;
  switch (tag) {
    case 1: {
      CORVANE_TRY(ChannelPublicKeys k, decode_channel_public_keys(rd));
      return SignerResponse(Keys{std::move(k)});
    }
    case 2: {
      CORVANE_TRY(Array32 p, rd.read_array32());
      return SignerResponse(Point{p});
    }
    case 3: {
      CORVANE_TRY(std::uint8_t b, rd.read_u8());
      if (b > 1) return signer_decode_error("bad flag " + std::to_string(b));
      return SignerResponse(Flag{b == 1});
    }
    case 4: {
      Signatures r;
      CORVANE_TRY(std::uint64_t n, rd.read_varint(kMaxFrameBodyBytes));
      for (std::uint64_t i = 0; i < n; ++i) {
        CORVANE_TRY(corvane::Bytes s, read_owned(rd));
        r.signatures.push_back(std::move(s));
      }
      return SignerResponse(std::move(r));
    }
    case 5: {
      CORVANE_TRY(corvane::Bytes b, read_owned(rd));
      return SignerResponse(response::Bytes{std::move(b)});
    }
    case 6: {
      CORVANE_TRY(Lock lock, decode_lock(rd));
      return SignerResponse(WalletLock{std::move(lock)});
    }
    case 7: {
      KeySignatures r;
      CORVANE_TRY(std::uint64_t inputs, rd.read_varint(kMaxFrameBodyBytes));
      for (std::uint64_t i = 0; i < inputs; ++i) {
        CORVANE_TRY(std::uint64_t pairs, rd.read_varint(kMaxFrameBodyBytes));
        std::vector<KeySignature> list;
        for (std::uint64_t j = 0; j < pairs; ++j) {
          KeySignature p;
          CORVANE_TRY(p.key, read_key(rd));
          CORVANE_TRY(p.signature, read_owned(rd));
          list.push_back(std::move(p));
        }
        r.inputs.push_back(std::move(list));
      }
      return SignerResponse(std::move(r));
    }
    case 8:
      return SignerResponse(Ok{});
    case 9: {
      Rejected r;
      CORVANE_TRY(r.code, rd.read_string(kMaxFrameBodyBytes));
      CORVANE_TRY(r.message, rd.read_string(kMaxFrameBodyBytes));
      return SignerResponse(std::move(r));
    }
    default:
      return signer_decode_error("unknown signer response " + std::to_string(tag));
  }
}

}  // namespace

SignerResult<corvane::Bytes> encode_response(const SignerResponse& resp) {
  const std::uint64_t size = 1 + fields_size(resp);
  if (size > kMaxFrameBodyBytes) return over_limit("response length", size, kMaxFrameBodyBytes);
  corvane::Bytes out;
  out.reserve(std::max<std::size_t>(256, static_cast<std::size_t>(size)));
  write_u8(response_tag(resp), out);
  encode_fields(out, resp);
  return out;
}

SignerResult<SignerResponse> decode_response(ByteView body) {
  Reader rd(body);
  CORVANE_TRY(std::uint8_t tag, rd.read_u8());
  CORVANE_TRY(SignerResponse r, read_response(rd, tag));
  if (!rd.at_end()) return signer_decode_error("trailing bytes in signer response");
  return r;
}

}  // namespace corvane
