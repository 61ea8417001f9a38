#include "signer/records_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/hash.hpp"
#include "core/secure.hpp"
#include "signer/frames.hpp"

namespace corvane::signer {
namespace {

constexpr std::string_view kBackupKeyTag = "corvane/signer/backup-key";

std::string os_error(int err) { return std::system_category().message(err); }

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Freeing resets the context, which wipes the key schedule.
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

[[noreturn]] void cipher_failure(const char* what) {
  // Only memory exhaustion makes OpenSSL refuse these calls.
  std::fprintf(stderr, "ChaCha20-Poly1305 failed: %s\n", what);
  std::abort();
}

Bytes generation_bytes(std::uint64_t generation) {
  Bytes ad;
  write_u64(generation, ad);
  return ad;
}

int retry_eintr(auto call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Bytes encode_records(std::vector<SignerRecord> records) {
  std::sort(records.begin(), records.end(), [](const SignerRecord& a, const SignerRecord& b) { return a.key < b.key; });
  Bytes out;
  out.reserve(256);
  write_u8(kRecordsFormatVersion, out);
  write_varint(records.size(), out);
  for (const SignerRecord& r : records) {
    write_var_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(r.key.data()), r.key.size()), out);
    write_u64(r.version, out);
    write_var_bytes(r.value, out);
  }
  return out;
}

SignerResult<std::vector<SignerRecord>> decode_records(ByteView bytes) {
  Reader rd(bytes);
  CORVANE_TRY(const std::uint8_t version, rd.read_u8());
  if (version != kRecordsFormatVersion) return signer_decode_error("unknown signer records version");
  CORVANE_TRY(const std::uint64_t count, rd.read_varint(kMaxRecords));
  std::vector<SignerRecord> records;
  for (std::uint64_t i = 0; i < count; ++i) {
    SignerRecord r;
    CORVANE_TRY(const ByteView key, rd.read_var_bytes(kMaxRecordKeyBytes));
    if (!is_valid_utf8(key)) return signer_decode_error("bad record key");
    r.key.assign(key.begin(), key.end());
    CORVANE_TRY(r.version, rd.read_u64());
    CORVANE_TRY(const ByteView value, rd.read_var_bytes(kMaxRecordValueBytes));
    r.value.assign(value.begin(), value.end());
    records.push_back(std::move(r));
  }
  return records;
}

Array32 backup_key_from_seed(ByteView seed) { return tagged_hash(kBackupKeyTag, seed); }

Bytes seal_backup(const Array32& key, std::uint64_t generation, ByteView plaintext, const BackupNonce& nonce) {
  const Bytes ad = generation_bytes(generation);
  Bytes out(kBackupNonceBytes + plaintext.size() + kBackupTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    cipher_failure("init");
  if (EVP_EncryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) cipher_failure("aad");
  // Backups are held far below 2 GiB, so one update takes all of it.
  std::uint8_t* cipher = out.data() + kBackupNonceBytes;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    cipher_failure("update");
  if (EVP_EncryptFinal_ex(c.ctx, cipher + plaintext.size(), &len) != 1) cipher_failure("final");
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kBackupTagBytes), cipher + plaintext.size()) !=
      1)
    cipher_failure("tag");
  return out;
}

SignerResult<Bytes> open_sealed(const Array32& key, std::uint64_t generation, ByteView sealed) {
  if (sealed.size() < kBackupNonceBytes) return signer_decode_error("backup too short");
  const auto refuse = [] { return signer_decode_error("the backup does not open with this seed"); };
  if (sealed.size() < kBackupNonceBytes + kBackupTagBytes) return refuse();
  if (sealed.size() - kBackupNonceBytes - kBackupTagBytes > kMaxSealedBackupBytes) return refuse();
  const ByteView nonce = sealed.first(kBackupNonceBytes);
  const ByteView cipher = sealed.subspan(kBackupNonceBytes, sealed.size() - kBackupNonceBytes - kBackupTagBytes);
  Bytes tag(sealed.end() - static_cast<std::ptrdiff_t>(kBackupTagBytes), sealed.end());
  const Bytes ad = generation_bytes(generation);
  Bytes plain(cipher.size());
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    cipher_failure("init");
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) cipher_failure("aad");
  if (!cipher.empty() &&
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, cipher.data(), static_cast<int>(cipher.size())) != 1)
    cipher_failure("update");
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kBackupTagBytes), tag.data()) != 1)
    cipher_failure("tag");
  // The final step compares the tag in constant time.
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + plain.size(), &len) != 1) {
    secure_wipe(plain.data(), plain.size());
    return refuse();
  }
  return plain;
}

Expected<void, std::string> replace_file(const std::filesystem::path& path, ByteView bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  const int fd = retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd < 0) return Unexpected(os_error(errno));
  auto fail = [fd](int err) -> Expected<void, std::string> {
    ::close(fd);
    return Unexpected(os_error(err));
  };
  // A temporary file left by an earlier version may have wider permissions.
  if (retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(errno);
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Unexpected(os_error(errno));
  // The rename is durable only once the directory is on disk too.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd < 0) return Unexpected(os_error(errno));
  const int synced = retry_eintr([&] { return ::fsync(dfd); });
  const int err = errno;
  ::close(dfd);
  if (synced != 0) return Unexpected(os_error(err));
  retry_eintr([&] { return ::chmod(path.c_str(), 0600); });
  return {};
}

Expected<std::optional<SealedBackup>, std::string> save_records(Signer& signer) {
  std::lock_guard save(signer.save_lock());
  if (!signer.records_dirty().exchange(false)) return std::optional<SealedBackup>();

  std::vector<SignerRecord> records;
  std::uint64_t generation = 0;
  {
    Validator::Locked locked = signer.validator().lock();
    const ValidatorState& st = locked.state();
    std::vector<std::string> keys;
    keys.reserve(st.channels.size() + 2);
    for (const auto& entry : st.channels) keys.push_back(channel_record_key(entry.first));
    keys.emplace_back(kApprovalsRecordKey);
    // Written once there has been a nonce, so a signer that never took an
    // approval keeps the plain two-kind file.
    if (!st.used_nonces.empty() || st.record_versions.contains(kNoncesRecordKey)) keys.emplace_back(kNoncesRecordKey);
    for (const std::string& key : keys) records.push_back(*locked.channel_record(key));
    // The generation of exactly the versions sealed below.
    for (const auto& entry : st.record_versions) generation += entry.second;
  }
  const Bytes plain = encode_records(std::move(records));

  if (auto written = replace_file(signer.records_path(), plain); !written) {
    signer.records_dirty().store(true);
    return Unexpected(std::move(written).error());
  }

  if (plain.size() + kBackupNonceBytes + kBackupTagBytes > kMaxSealedBackupBytes) {
    signer.log("records of " + std::to_string(plain.size()) + " bytes are saved but not backed up: a backup above " +
               std::to_string(kMaxSealedBackupBytes) + " bytes could not be restored");
    return std::optional<SealedBackup>();
  }
  BackupNonce nonce;
  signer.random(nonce);
  SealedBackup backup{generation, seal_backup(signer.backup_key(), generation, plain, nonce)};
  return std::optional<SealedBackup>(std::move(backup));
}

Expected<bool, std::string> open_backup(Signer& signer, std::uint64_t generation, ByteView sealed) {
  if (sealed.empty()) return false;
  {
    Validator::Locked locked = signer.validator().lock();
    const ValidatorState& st = locked.state();
    if (!st.channels.empty() || !st.record_versions.empty()) return false;
  }
  auto plain = open_sealed(signer.backup_key(), generation, sealed);
  if (!plain) return Unexpected(signer_error_to_string(plain.error()));
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{*plain};
  auto records = decode_records(*plain);
  if (!records) return Unexpected(signer_error_to_string(records.error()));
  if (auto loaded = signer.validator().load_records(*records); !loaded)
    return Unexpected(signer_error_to_string(loaded.error()));
  signer.records_dirty().store(true);
  CORVANE_TRY(const auto fresh, save_records(signer));
  (void)fresh;  // the node holds this backup already
  return true;
}

}  // namespace corvane::signer
