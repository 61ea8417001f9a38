/*
 * Keeps signer records on disk as a full records file plus an append-only journal, and seals the
 * same records into an encrypted backup. A save takes changed records from the validator under its
 * lock, refreshes their cached encodings in SavedRecords, makes them durable on disk, and only
 * then seals all cached encodings together. Reading goes the other way: the records file is
 * decoded first, then journal entries are laid over it in order. A digest of the records file ties
 * a journal to the one base it extends. The rewrite flag in SavedRecords decides between appending
 * and writing both files, and is cleared only when the two are known to match.
 */
#include "signer/records_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "core/hash.hpp"
#include "core/secure.hpp"
#include "signer/frames.hpp"

namespace corvane::signer {
namespace {

constexpr std::string_view kBackupKeyTag = "corvane/signer/backup-key";
constexpr std::string_view kJournalBaseTag = "corvane/signer/journal-base";
constexpr std::string_view kJournalEntryTag = "corvane/signer/journal-entry";
// One version byte, then the digest of the records file this journal extends; the first entry
// starts at offset 33.
constexpr std::size_t kJournalHeaderBytes = 1 + 32;
constexpr std::size_t kJournalCheckBytes = 32;

std::string os_error(int err) { return std::system_category().message(err); }

// Owns one context, which may be null if allocation failed, so users test ctx before the first
// call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Freeing resets the context, which wipes the key schedule.
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Aborting instead of returning an error means no caller can go on with a half-encrypted buffer or
// an unfinished tag.
[[noreturn]] void cipher_failure(const char* what) {
  // Only memory exhaustion makes OpenSSL refuse these calls.
  std::fprintf(stderr, "ChaCha20-Poly1305 failed: %s\n", what);
  std::abort();
}

// The generation is authenticated as associated data but not stored in the sealed bytes, so
// opening needs the same number that was used for sealing.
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

// Writes all of `bytes` at offset `at` and flushes the file to the disk;
// 0, or the error. A write that accepts no bytes is a failure.
int write_synced(int fd, ByteView bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes. If 60 of 100 are accepted, the next round writes
    // the other 40 at offset at + 60.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return retry_eintr([&] { return ::fsync(fd); }) != 0 ? errno : 0;
}

using EncodedRecords = std::map<std::string, Bytes, std::less<>>;

// Used only to reserve memory: 9 bytes are set aside for each of the two length prefixes and 8 for
// the version. A 10-byte key with a 100-byte value reserves 136.
std::size_t record_size(const SignerRecord& r) { return 9 + r.key.size() + 8 + 9 + r.value.size(); }

// The order key, version, value is what decode_records reads back; the two must change together.
void write_record(const SignerRecord& r, Bytes& out) {
  write_var_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(r.key.data()), r.key.size()), out);
  write_u64(r.version, out);
  write_var_bytes(r.value, out);
}

// One record without the version and count header, so that the result can be cached and later
// joined with others in any number.
Bytes encode_record(const SignerRecord& r) {
  Bytes out;
  out.reserve(record_size(r));
  write_record(r, out);
  return out;
}

// The version and count that open the records form.
Bytes records_header(std::size_t count) {
  Bytes out;
  write_u8(kRecordsFormatVersion, out);
  write_varint(count, out);
  return out;
}

// The records form of encoded records, given in key order.
template <class Encodings>
Bytes join_records(const Encodings& encodings, std::size_t count) {
  // The count must equal the number of encodings, because the decoder reads exactly that many
  // records. The first pass only adds up sizes, so the second appends without reallocating.
  Bytes out = records_header(count);
  std::size_t size = out.size();
  for (ByteView e : encodings) size += e.size();
  out.reserve(size);
  for (ByteView e : encodings) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// The views point into the map's own buffers and hold only until those entries are replaced or
// erased. Walking the map yields the key order that the records form needs.
std::vector<ByteView> encodings_of(const EncodedRecords& records) {
  std::vector<ByteView> out;
  out.reserve(records.size());
  for (const auto& entry : records) out.emplace_back(entry.second);
  return out;
}

// What the records form of all saved records takes, built or not.
std::uint64_t joined_size(const EncodedRecords& records) {
  std::uint64_t size = 1 + varint_size(records.size());
  for (const auto& entry : records) size += entry.second.size();
  return size;
}

// ChaCha20 (RFC 8439) over the bytes [from, to) of the parts joined, with
// block `first_block` of the keystream at `from`, into `out`.
void chacha20_range(const Array32& key, const BackupNonce& nonce, std::uint32_t first_block,
                    std::span<const ByteView> parts, std::size_t from, std::size_t to, std::uint8_t* out) {
  std::array<std::uint8_t, 16> iv{};  // the block counter (u32 LE), then the nonce
  // For the second slice of a large seal the block is 2049, or 0x801, which gives the bytes 01 08
  // 00 00.
  for (std::size_t i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(first_block >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) cipher_failure("init");
  // Tracks where the current part starts in the joined input. With parts of 3 and 100 bytes and
  // the range [0, 50), the first part fills output 0 to 2 and the second 3 to 49. The context
  // keeps its keystream position between updates, so part borders need no alignment.
  std::size_t at = 0;
  for (ByteView part : parts) {
    const std::size_t begin = std::max(at, from);
    const std::size_t end = std::min(at + part.size(), to);
    // Backups are held far below 2 GiB, so one update takes all of a part.
    if (begin < end && EVP_EncryptUpdate(c.ctx, out + (begin - from), &len, part.data() + (begin - at),
                                         static_cast<int>(end - begin)) != 1)
      cipher_failure("update");
    at += part.size();
    if (at >= to) break;
  }
}

// From this size on the keystream is made on helper threads while this one
// runs Poly1305 over what they have encrypted: the cipher is most of what a
// save of many channels costs.
constexpr std::size_t kParallelSealBytes = 1 << 20;
// These come on top of the calling thread, which encrypts slices too whenever the one it needs is
// not ready.
constexpr std::size_t kMaxSealHelpers = 3;
// A slice must start on a 64-byte block border, since its counter is computed from its offset; 128
// KiB is 2048 blocks.
constexpr std::size_t kSealSliceBytes = 128 * 1024;  // whole keystream blocks

// ChaCha20-Poly1305 (RFC 8439) of the parts joined, without joining them.
// Keystream blocks are independent, so slices are encrypted side by side;
// Poly1305 takes each slice, in order, once it is encrypted.
Bytes seal_parts(const Array32& key, std::uint64_t generation, std::span<const ByteView> parts,
                 const BackupNonce& nonce) {
  std::size_t size = 0;
  for (ByteView part : parts) size += part.size();
  // The layout is nonce, ciphertext, tag, which open_sealed splits by the same sizes. Allocating
  // the final size now lets threads write disjoint ranges of a buffer that does not move.
  Bytes out(kBackupNonceBytes + size + kBackupTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::uint8_t* cipher = out.data() + kBackupNonceBytes;

  // The one-time Poly1305 key is the first half of keystream block 0.
  std::array<std::uint8_t, 32> poly_key{};
  // Encrypting zeros in place leaves the bare keystream in poly_key. Block 0 is used up by this,
  // so the data starts at block 1.
  const ByteView zeros[] = {ByteView(poly_key)};
  chacha20_range(key, nonce, 0, zeros, 0, poly_key.size(), poly_key.data());
  struct Mac {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    ~Mac() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  } m;
  // The key is wiped before the result is looked at, so it is gone on the failure path as well;
  // the MAC context holds what it needs.
  const bool keyed = m.ctx && EVP_MAC_init(m.ctx, poly_key.data(), poly_key.size(), nullptr) == 1;
  secure_wipe(poly_key.data(), poly_key.size());
  if (!keyed) cipher_failure("poly1305 init");
  auto mac = [&](const std::uint8_t* data, std::size_t n) {
    if (n > 0 && EVP_MAC_update(m.ctx, data, n) != 1) cipher_failure("poly1305 update");
  };
  static constexpr std::uint8_t kPad[16] = {};
  // Poly1305 takes the associated data, padding, ciphertext, padding and both lengths, in that
  // order. The 8-byte generation gets 8 zero bytes; the outer modulo turns a padding of 16 into
  // none when the length is already a multiple of 16.
  const Bytes ad = generation_bytes(generation);
  mac(ad.data(), ad.size());
  mac(kPad, (16 - ad.size() % 16) % 16);

  // Rounds up: 1,000,000 bytes make 8 slices, the last of 82,496 bytes. An empty input makes none,
  // and the tag then covers only the associated data and lengths.
  const std::size_t slices = (size + kSealSliceBytes - 1) / kSealSliceBytes;
  std::atomic<std::size_t> next{0};
  const auto done = std::make_unique<std::atomic<bool>[]>(slices);
  // Claims and encrypts the next slice; false when none is left.
  auto encrypt_next = [&] {
    // The atomic increment gives each index to one thread. The counter runs past the slice count
    // as threads find nothing left, which the next test absorbs.
    const std::size_t i = next.fetch_add(1);
    if (i >= slices) return false;
    const std::size_t from = i * kSealSliceBytes;
    const std::size_t to = std::min(size, from + kSealSliceBytes);
    // The leading 1 skips the block spent on the Poly1305 key. Each slice has its own cipher
    // context and output range, so slices share no mutable cipher state.
    chacha20_range(key, nonce, static_cast<std::uint32_t>(1 + from / 64), parts, from, to, cipher + from);
    // The release store pairs with the acquire load in the MAC loop: once the flag is seen as
    // true, the slice's ciphertext is visible too.
    done[i].store(true, std::memory_order_release);
    done[i].notify_one();
    return true;
  };
  std::vector<std::thread> helpers;
  if (size >= kParallelSealBytes) {
    // hardware_concurrency may report 0; then no helper starts and the loop below encrypts
    // everything itself.
    const std::size_t count = std::min<std::size_t>(std::thread::hardware_concurrency(), kMaxSealHelpers);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        helpers.emplace_back([&] {
          while (encrypt_next()) {
          }
        });
      } catch (const std::system_error&) {
        break;  // no thread to spare: this one encrypts what is left
      }
    }
  }
  // Slices must enter the MAC in order, though they may finish in any order. While slice i is
  // missing, this thread encrypts another; once none can be claimed, slice i is in a helper's
  // hands and waiting for it will end. Without helpers this simply encrypts and authenticates one
  // slice at a time.
  for (std::size_t i = 0; i < slices; ++i) {
    while (!done[i].load(std::memory_order_acquire))
      if (!encrypt_next()) done[i].wait(false, std::memory_order_acquire);
    const std::size_t from = i * kSealSliceBytes;
    mac(cipher + from, std::min(size, from + kSealSliceBytes) - from);
  }
  // Every slice is done by now, but a helper may still be touching done or next, which are locals
  // here, so the join has to come before the return.
  for (std::thread& t : helpers) t.join();

  // A ciphertext of 20 bytes gets 12 zero bytes. The lengths that follow are the unpadded ones, so
  // padding cannot be mistaken for data.
  mac(kPad, (16 - size % 16) % 16);
  Bytes lengths;
  write_u64(ad.size(), lengths);
  write_u64(size, lengths);
  mac(lengths.data(), lengths.size());
  std::size_t tag_len = 0;
  if (EVP_MAC_final(m.ctx, cipher + size, &tag_len, kBackupTagBytes) != 1 || tag_len != kBackupTagBytes)
    cipher_failure("poly1305 final");
  return out;
}

// The check of an entry binds it to the records file its journal follows.
Array32 entry_check(const Array32& base_digest, ByteView length_and_records) {
  // The hash covers the base digest, the length field and the records, so a change to any of them
  // makes the check fail.
  Bytes data(base_digest.begin(), base_digest.end());
  data.insert(data.end(), length_and_records.begin(), length_and_records.end());
  return tagged_hash(kJournalEntryTag, data);
}

// Reads a whole file; nothing when its metadata cannot be read.
SignerResult<std::optional<Bytes>> read_if_present(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::optional<Bytes>();
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be read is reported as data loss, so the caller does not take it
  // for a signer without records.
  const std::string failure = "cannot read the " + std::string(what);
  if (!in) return Unexpected(SignerError::data_loss(failure));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(SignerError::data_loss(failure));
  return std::optional<Bytes>(std::move(bytes));
}

// Writes the records file anew and a journal that follows it. Until both
// are in place the next save must write them again.
Expected<void, std::string> write_both(const std::filesystem::path& records_path, ByteView plain, SavedRecords& saved) {
  saved.rewrite = true;
  // The records file goes first. A crash before the journal is replaced leaves a journal with the
  // old digest, which reading ignores, and nothing is lost because the new records file already
  // holds every record. After a failure at either step the rewrite flag stays set.
  CORVANE_CHECK(replace_file(records_path, plain));
  const Array32 digest = tagged_hash(kJournalBaseTag, plain);
  Bytes header;
  write_u8(kJournalVersion, header);
  write_array32(digest, header);
  CORVANE_CHECK(replace_file(journal_path_of(records_path), header));
  // The bookkeeping changes only once both files are in place; journal_bytes now points just past
  // the header, where the first entry will go.
  saved.base_bytes = plain.size();
  saved.base_digest = digest;
  saved.journal_bytes = header.size();
  saved.rewrite = false;
  return {};
}

// Appends one entry at the journal's valid length (cutting off what a crash
// may have left after it) and flushes it.
Expected<void, std::string> append_entry(const std::filesystem::path& records_path, SavedRecords& saved,
                                         ByteView records) {
  // The length field of an entry is 32 bits wide.
  if (records.size() > UINT32_MAX) return Unexpected(std::string("a change too large for the journal"));
  Bytes entry;
  entry.reserve(4 + records.size() + kJournalCheckBytes);
  // An entry is its length, the records and the check. The check is computed before it is
  // appended, so it covers the first two only; 200 bytes of records give an entry of 236.
  write_u32(static_cast<std::uint32_t>(records.size()), entry);
  entry.insert(entry.end(), records.begin(), records.end());
  write_array32(entry_check(saved.base_digest, entry), entry);

  const std::filesystem::path path = journal_path_of(records_path);
  // Without O_CREAT a missing journal is an error, not an empty file with no header; save_records
  // then falls back to writing both files.
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(os_error(errno));
  auto fail = [fd](int err) -> Expected<void, std::string> {
    ::close(fd);
    return Unexpected(os_error(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  const auto at = static_cast<off_t>(saved.journal_bytes);
  // Otherwise the tail of a longer torn entry would remain behind a shorter new one.
  if (st.st_size != at && retry_eintr([&] { return ::ftruncate(fd, at); }) != 0) return fail(errno);
  if (const int err = write_synced(fd, entry, at); err != 0) return fail(err);
  // The data is flushed already, and a close interrupted by a signal is not repeated: on Linux the
  // descriptor is released anyway, and its number may have been reused.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(os_error(errno));
  // Advanced only after the flush, so it marks the end of entries known to be on disk.
  saved.journal_bytes += entry.size();
  return {};
}

}  // namespace

// Sorting makes the output independent of the input order for distinct keys. The vector is taken
// by value because it is reordered here.
Bytes encode_records(std::vector<SignerRecord> records) {
  std::sort(records.begin(), records.end(), [](const SignerRecord& a, const SignerRecord& b) { return a.key < b.key; });
  std::size_t size = 1 + 9;
  for (const SignerRecord& r : records) size += record_size(r);
  Bytes out = records_header(records.size());
  out.reserve(size);
  for (const SignerRecord& r : records) write_record(r, out);
  return out;
}

std::filesystem::path journal_path_of(const std::filesystem::path& records_path) {
  std::filesystem::path path = records_path;
  // For example, signer.records becomes signer.journal in the same directory.
  path.replace_extension("journal");
  return path;
}

SignerResult<RecordsOnDisk> read_records_files(const std::filesystem::path& records_path) {
  RecordsOnDisk out;
  SavedRecords& saved = out.saved;
  CORVANE_TRY(const std::optional<Bytes> base, read_if_present(records_path, "records file"));
  // Without a records file the journal is not looked at, since it holds changes to a base and not
  // a full state.
  if (!base) return out;
  CORVANE_TRY(std::vector<SignerRecord> records, decode_records(*base));
  std::map<std::string, SignerRecord, std::less<>> merged;
  for (SignerRecord& r : records) merged.insert_or_assign(r.key, std::move(r));
  saved.base_bytes = base->size();
  saved.base_digest = tagged_hash(kJournalBaseTag, *base);

  CORVANE_TRY(const std::optional<Bytes> journal, read_if_present(journal_path_of(records_path), "records journal"));
  // A journal counts only when its header names exactly this records file. Otherwise it is skipped
  // without an error and the rewrite flag is not cleared here.
  const bool follows = journal && journal->size() >= kJournalHeaderBytes && (*journal)[0] == kJournalVersion &&
                       std::equal(saved.base_digest.begin(), saved.base_digest.end(), journal->begin() + 1);
  if (follows) {
    const ByteView rest(*journal);
    std::size_t at = kJournalHeaderBytes;
    // Walks entries until one is cut short or fails its check, leaving `at` at the end of the last
    // good one. After the 33-byte header and a 236-byte entry, `at` is 269; a torn entry behind it
    // is dropped, and the next append overwrites it from there.
    for (;;) {
      if (rest.size() - at < 4) break;
      Reader length_reader(rest.subspan(at, 4));
      const std::uint64_t length = *length_reader.read_u32();
      // The length is held in 64 bits, so adding the check size cannot wrap even for the largest
      // 32-bit value.
      if (rest.size() - at - 4 < length + kJournalCheckBytes) break;
      const ByteView entry = rest.subspan(at, 4 + length);
      const ByteView check = rest.subspan(at + 4 + length, kJournalCheckBytes);
      const Array32 expected = entry_check(saved.base_digest, entry);
      if (!std::equal(expected.begin(), expected.end(), check.begin())) break;
      // An entry with a matching check was written whole, so records that do not decode fail the
      // entire read instead of ending the loop.
      CORVANE_TRY(std::vector<SignerRecord> changed, decode_records(entry.subspan(4)));
      // Later entries replace earlier records with the same key, so the newest journaled state
      // wins over the base.
      for (SignerRecord& r : changed) merged.insert_or_assign(r.key, std::move(r));
      at += 4 + length + kJournalCheckBytes;
    }
    saved.journal_bytes = at;
    saved.rewrite = false;
  }
  out.records.reserve(merged.size());
  for (auto& entry : merged) {
    // The encoding must be taken before the record is moved out below. The map is walked in key
    // order, so the end is the right hint for each insertion.
    saved.encoded.emplace_hint(saved.encoded.end(), entry.first, encode_record(entry.second));
    out.records.push_back(std::move(entry.second));
  }
  return out;
}

SignerResult<std::vector<SignerRecord>> decode_records(ByteView bytes) {
  Reader rd(bytes);
  CORVANE_TRY(const std::uint8_t version, rd.read_u8());
  if (version != kRecordsFormatVersion) return signer_decode_error("unknown signer records version");
  // The count is bounded before the loop, as are key and value lengths inside it, so a damaged
  // length cannot demand unlimited memory.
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

// The key depends on the seed alone, so a signer set up again from the same seed can open its
// earlier backups.
Array32 backup_key_from_seed(ByteView seed) { return tagged_hash(kBackupKeyTag, seed); }

// A nonce must not be used twice with the same key: two backups would then share one keystream and
// Poly1305 key.
Bytes seal_backup(const Array32& key, std::uint64_t generation, ByteView plaintext, const BackupNonce& nonce) {
  const ByteView parts[] = {plaintext};
  return seal_parts(key, generation, parts, nonce);
}

SignerResult<Bytes> open_sealed(const Array32& key, std::uint64_t generation, ByteView sealed) {
  if (sealed.size() < kBackupNonceBytes) return signer_decode_error("backup too short");
  const auto refuse = [] { return signer_decode_error("the backup does not open with this seed"); };
  // The minimum size is established before the subtractions that follow, which would wrap on
  // shorter input. The upper limit then keeps the ciphertext length within what the int casts
  // below are given.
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
  // A null output marks these bytes as associated data; they have to go in before any ciphertext.
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) cipher_failure("aad");
  if (!cipher.empty() &&
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, cipher.data(), static_cast<int>(cipher.size())) != 1)
    cipher_failure("update");
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kBackupTagBytes), tag.data()) != 1)
    cipher_failure("tag");
  // The final step compares the tag in constant time.
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + plain.size(), &len) != 1) {
    // The buffer already holds decrypted bytes that failed authentication, so they are wiped and
    // not returned.
    secure_wipe(plain.data(), plain.size());
    return refuse();
  }
  return plain;
}

Expected<void, std::string> replace_file(const std::filesystem::path& path, ByteView bytes) {
  std::filesystem::path tmp = path;
  // The records file and its journal differ only in extension and therefore share one temporary
  // name. Calls for the two must not overlap; write_both makes them one after the other.
  tmp.replace_extension("tmp");
  const int fd = retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd < 0) return Unexpected(os_error(errno));
  auto fail = [fd](int err) -> Expected<void, std::string> {
    ::close(fd);
    return Unexpected(os_error(err));
  };
  // A temporary file left by an earlier version may have wider permissions.
  if (retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0) return fail(errno);
  // The contents reach the disk before the rename; in the other order a crash could leave the
  // final name on an incomplete file.
  if (const int err = write_synced(fd, bytes, 0); err != 0) return fail(err);
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Unexpected(os_error(errno));
  // The rename is durable only once the directory is on disk too.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dfd < 0) return Unexpected(os_error(errno));
  const int synced = retry_eintr([&] { return ::fsync(dfd); });
  // Saved before the close, which may overwrite errno.
  const int err = errno;
  ::close(dfd);
  // At this point the new file is already under its final name, so an error means its durability
  // is uncertain, not that the old contents are still there.
  if (synced != 0) return Unexpected(os_error(err));
  retry_eintr([&] { return ::chmod(path.c_str(), 0600); });
  return {};
}

std::optional<std::string> backup_problem(const SavedRecords& saved) {
  const std::uint64_t size = joined_size(saved.encoded);
  // Counts nonce and tag against the limit, whereas open_sealed measures the ciphertext alone, so
  // a size accepted here also passes there.
  if (size + kBackupNonceBytes + kBackupTagBytes <= kMaxSealedBackupBytes) return std::nullopt;
  return "records of " + std::to_string(size) + " bytes are saved but not backed up: a backup above " +
         std::to_string(kMaxSealedBackupBytes) + " bytes could not be restored";
}

Expected<std::optional<SealedBackup>, std::string> save_records(Signer& signer) {
  // Held for the whole save, so that two saves cannot interleave their file writes or their
  // updates of SavedRecords.
  std::lock_guard save(signer.save_lock());
  // The flag is cleared before the state is read. A change that arrives later sets it again and
  // gets its own save; clearing it at the end could lose that change.
  if (!signer.records_dirty().exchange(false)) return std::optional<SealedBackup>();
  SavedRecords& saved = signer.saved_records();
  // Copied because write_both changes the flag itself, while the steps below need to know which
  // way this save began.
  const bool rewrite = saved.rewrite;

  std::vector<SignerRecord> changed;
  std::uint64_t generation = 0;
  {
    // The validator is locked only while records are collected; file writes and encryption run
    // after its release.
    Validator::Locked locked = signer.validator().lock();
    const ValidatorState& st = locked.state();
    auto& announced = signer.changed_records().records;
    if (rewrite) {
      std::vector<std::string> keys;
      keys.reserve(st.channels.size() + 2);
      for (const auto& entry : st.channels) keys.push_back(channel_record_key(entry.first));
      keys.emplace_back(kApprovalsRecordKey);
      // Written once there has been a nonce, so a signer that never took an
      // approval keeps the plain two-kind file.
      if (!st.used_nonces.empty() || st.record_versions.contains(kNoncesRecordKey)) keys.emplace_back(kNoncesRecordKey);
      saved.encoded.clear();
      for (const std::string& key : keys)
        saved.encoded.insert_or_assign(key, encode_record(*locked.channel_record(key)));
    } else {
      // In key order, as the journal entry lists them.
      changed.reserve(announced.size());
      for (auto& entry : announced) changed.push_back(std::move(entry.second));
    }
    // Cleared in both cases: a full rewrite reads the current records from the validator, which
    // include the announced ones.
    announced.clear();
    // The generation of exactly the versions sealed below.
    for (const auto& entry : st.record_versions) generation += entry.second;
  }

  auto failed = [&](std::string error) -> Expected<std::optional<SealedBackup>, std::string> {
    // The files may lack a change now: the next save writes every record.
    saved.rewrite = true;
    signer.records_dirty().store(true);
    return Unexpected(std::move(error));
  };
  // With nothing announced no entry is appended, but a backup is still sealed from the cached
  // encodings.
  if (!rewrite && !changed.empty()) {
    std::vector<ByteView> entry_records;
    entry_records.reserve(changed.size());
    for (const SignerRecord& r : changed)
      entry_records.emplace_back(saved.encoded.insert_or_assign(r.key, encode_record(r)).first->second);
    if (auto appended = append_entry(signer.records_path(), saved, join_records(entry_records, changed.size()));
        !appended)
      return failed(std::move(appended).error());
  }
  const std::vector<ByteView> records = encodings_of(saved.encoded);
  if (rewrite) {
    if (auto written = write_both(signer.records_path(), join_records(records, records.size()), saved); !written)
      return failed(std::move(written).error());
  } else if (saved.journal_bytes > std::max(saved.base_bytes, kJournalMinRewriteBytes)) {
    // The change is in the journal already; when this fails, the next save
    // tries again.
    (void)write_both(signer.records_path(), join_records(records, records.size()), saved);
  }

  // The records are on disk by now, so an oversized backup is no save error: the problem goes to
  // the log and backup health, and the caller gets no backup.
  if (std::optional<std::string> problem = backup_problem(saved)) {
    signer.log(*problem);
    signer.backup_health()->set(std::move(*problem));
    return std::optional<SealedBackup>();
  }
  // The header and cached encodings together form the plaintext decode_records expects, sealed
  // without first being joined in another buffer.
  const Bytes header = records_header(records.size());
  std::vector<ByteView> parts;
  parts.reserve(records.size() + 1);
  parts.emplace_back(header);
  parts.insert(parts.end(), records.begin(), records.end());
  BackupNonce nonce;
  signer.random(nonce);
  SealedBackup backup{generation, seal_parts(signer.backup_key(), generation, parts, nonce)};
  signer.backup_health()->clear();
  return std::optional<SealedBackup>(std::move(backup));
}

Expected<bool, std::string> open_backup(Signer& signer, std::uint64_t generation, ByteView sealed) {
  if (sealed.empty()) return false;
  {
    Validator::Locked locked = signer.validator().lock();
    const ValidatorState& st = locked.state();
    // A backup is restored only into an empty validator, so it cannot replace existing state.
    // False means nothing was restored, true that the backup was loaded and saved.
    if (!st.channels.empty() || !st.record_versions.empty()) return false;
  }
  auto plain = open_sealed(signer.backup_key(), generation, sealed);
  if (!plain) return Unexpected(signer_error_to_string(plain.error()));
  // Wipes the decrypted records on every way out, including the error returns below.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{*plain};
  auto records = decode_records(*plain);
  if (!records) return Unexpected(signer_error_to_string(records.error()));
  if (auto loaded = signer.validator().load_records(*records); !loaded)
    return Unexpected(signer_error_to_string(loaded.error()));
  {
    // The restored records reach no journal: both files are written anew.
    std::lock_guard save(signer.save_lock());
    // save_records takes the same lock, so this scope has to end before the call.
    signer.saved_records().rewrite = true;
  }
  // Without this flag save_records would return at once and the restored records would exist in
  // memory only.
  signer.records_dirty().store(true);
  CORVANE_TRY(const auto fresh, save_records(signer));
  (void)fresh;  // the node holds this backup already
  return true;
}

}  // namespace corvane::signer
