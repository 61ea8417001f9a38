/*
 * Seals and opens command payloads with AES-256-GCM, in the layout ciphertext followed by a
 * 16-byte tag. Both directions build the same associated data from the payload type and command
 * name, which ties a sealed body to the command it was made for. The nonce travels separately and
 * must be the same on both sides.
 */
#include "platform/isolation.hpp"

#include <openssl/evp.h>

#include <memory>

namespace corvane::platform {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
constexpr std::size_t kTag = 16;

}  // namespace

// The zero byte marks where the type ends, so type "a" with command "bc" and type "ab" with
// command "c" give different data.
std::string isolation_aad(std::string_view command, std::string_view payload_type) {
  std::string aad(payload_type);
  aad += '\0';
  aad += command;
  return aad;
}

Expected<Bytes, std::string> isolation_open(const std::array<std::uint8_t, 32>& key, ByteView nonce, ByteView sealed,
                                            std::string_view command, std::string_view payload_type) {
  const std::string aad = isolation_aad(command, payload_type);
  const std::string refused = "the command's payload did not decrypt";
  // OpenSSL takes lengths as int, hence the upper bound. Every failure returns the same text, so
  // the caller cannot tell which step refused.
  if (nonce.size() != 12 || sealed.size() < kTag || sealed.size() > 0x7fffffff) return Unexpected(refused);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Unexpected(refused);
  int len = 0;
  Bytes out(sealed.size() - kTag);
  auto body_len = static_cast<int>(sealed.size() - kTag);
  // The nonce length has to be set before the nonce itself, which is why key and nonce come in a
  // second init. For 20 sealed bytes, body_len is 4 and the tag is read from offset 4.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), body_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<std::uint8_t*>(sealed.data() + body_len)) != 1)
    return Unexpected(refused);
  int fin = 0;
  // The tag is verified here; until this succeeds, out holds unverified bytes and must not be
  // returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return Unexpected(refused);
  return out;
}

// The caller must supply a nonce not used before with this key, and it must be 12 bytes long, as
// isolation_open takes no other length.
Bytes isolation_seal(const std::array<std::uint8_t, 32>& key, ByteView nonce, ByteView plain, std::string_view command,
                     std::string_view payload_type) {
  const std::string aad = isolation_aad(command, payload_type);
  Ctx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plain.size() + kTag);
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin);
  // Written right after the ciphertext: 5 plain bytes give 21 bytes, with the tag at offset 5.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), out.data() + plain.size());
  return out;
}

}  // namespace corvane::platform
