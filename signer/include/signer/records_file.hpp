#pragma once
// The signer's records on disk and in its backup. One byte form serves both:
//   version u8 (1) | count | per record: key (CompactSize length, UTF-8,
//   at most 256 bytes) | version u64 | value (CompactSize length, at most
//   16 MiB)
// with the records in ascending byte order of their keys. The file is
// replaced whole by a rename after every change, so it always holds either
// the old or the new records. A backup is the same bytes sealed with
// ChaCha20-Poly1305 under a key only the wallet seed gives:
//   nonce 12 | ciphertext | tag 16, the generation (u64 LE) as associated data.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channels/signer_error.hpp"
#include "channels/validator.hpp"
#include "core/codec.hpp"
#include "core/expected.hpp"
#include "signer/signer.hpp"

namespace corvane::signer {

inline constexpr std::uint8_t kRecordsFormatVersion = 1;
inline constexpr std::uint64_t kMaxRecords = 1'000'000;
inline constexpr std::uint64_t kMaxRecordKeyBytes = 256;
inline constexpr std::uint64_t kMaxRecordValueBytes = 16'777'216;
inline constexpr std::size_t kBackupNonceBytes = 12;
inline constexpr std::size_t kBackupTagBytes = 16;

using BackupNonce = std::array<std::uint8_t, kBackupNonceBytes>;

struct SealedBackup {
  std::uint64_t generation = 0;
  Bytes sealed;  // nonce, ciphertext, tag
  friend bool operator==(const SealedBackup&, const SealedBackup&) = default;
};

// The records in key order, whatever order they come in.
Bytes encode_records(std::vector<SignerRecord> records);
// File order; bytes after the last record are ignored.
SignerResult<std::vector<SignerRecord>> decode_records(ByteView bytes);

// tagged_hash "corvane/signer/backup-key" over the seed.
Array32 backup_key_from_seed(ByteView seed);
Bytes seal_backup(const Array32& key, std::uint64_t generation, ByteView plaintext, const BackupNonce& nonce);
// "the backup does not open with this seed" for a wrong key, generation or
// byte, or fewer than 28 bytes; "backup too short" below 12.
SignerResult<Bytes> open_sealed(const Array32& key, std::uint64_t generation, ByteView sealed);

// Replaces `path` with `bytes`: a 0600 temporary file beside it ("tmp" for
// its extension), written and flushed, renamed over it, and the directory
// flushed. The failure text is the operating system's.
Expected<void, std::string> replace_file(const std::filesystem::path& path, ByteView bytes);

// Nothing when no record changed since the last save; otherwise writes every
// record and seals them with the generation (the sum of all record
// versions) read in the same hold of the state lock. A backup that could not
// come back in one restore is logged and not returned; the file is written
// all the same.
Expected<std::optional<SealedBackup>, std::string> save_records(Signer& signer);

// Restores a backup into a signer that holds no record at all, then saves.
// False when nothing was restored (empty bytes, or the signer has records);
// the failure is the error's display text.
Expected<bool, std::string> open_backup(Signer& signer, std::uint64_t generation, ByteView sealed);

}  // namespace corvane::signer
