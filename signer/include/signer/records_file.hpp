#pragma once
// The signer's records on disk and in its backup. One byte form serves both:
//   version u8 (1) | count | per record: key (CompactSize length, UTF-8,
//   at most 256 bytes) | version u64 | value (CompactSize length, at most
//   16 MiB)
// with the records in ascending byte order of their keys. A save writes only
// what changed, appended to the journal beside the file
// ("signer-state.journal"):
//   version u8 (1) | digest 32 of the records file it follows
//   | per save: length u32 | the changed records in the form above | check 32
// A save is done once its entry is flushed; an entry cut short or changed by
// a crash fails its check and ends the journal there, and it was never
// reported saved. When the journal outgrows the file, the file is replaced
// whole by a rename and a new journal follows it the same way; an old
// journal then names another file's digest and is not read. The records are
// the file's with the journal's entries laid over them in order.
//
// A backup is the records in the form above sealed with ChaCha20-Poly1305
// under a key only the wallet seed gives:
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

inline constexpr std::uint8_t kJournalVersion = 1;
// The journal is rewritten once it is larger than the records file and
// than this, so a small signer does not rewrite it at every other save.
inline constexpr std::uint64_t kJournalMinRewriteBytes = 1 << 20;

// "signer-state.journal" beside "signer-state.bin".
std::filesystem::path journal_path_of(const std::filesystem::path& records_path);

struct RecordsOnDisk {
  std::vector<SignerRecord> records;  // in key order
  SavedRecords saved;
};
// The records file with its journal laid over it; none when the file's
// metadata cannot be read. A file that cannot be read or decoded, or a
// journal entry whose check holds and whose records do not decode, is an
// error; a journal of another file, or none, leaves the next save to write
// both anew.
SignerResult<RecordsOnDisk> read_records_files(const std::filesystem::path& records_path);

// Replaces `path` with `bytes`: a 0600 temporary file beside it ("tmp" for
// its extension), written and flushed, renamed over it, and the directory
// flushed. The failure text is the operating system's.
Expected<void, std::string> replace_file(const std::filesystem::path& path, ByteView bytes);

// Why the saved records go without a backup: their sealed form would be
// larger than a restore takes. None when they seal into one backup.
std::optional<std::string> backup_problem(const SavedRecords& saved);

// Nothing when no record changed since the last save; otherwise appends the
// changed records to the journal (or writes every record anew, see above)
// and seals all records with the generation (the sum of all record
// versions) read in the same hold of the state lock. A backup that could not
// come back in one restore is not returned: the records are saved all the
// same, and the signer's backup health holds why until a backup is made.
Expected<std::optional<SealedBackup>, std::string> save_records(Signer& signer);

// Restores a backup into a signer that holds no record at all, then saves.
// False when nothing was restored (empty bytes, or the signer has records);
// the failure is the error's display text.
Expected<bool, std::string> open_backup(Signer& signer, std::uint64_t generation, ByteView sealed);

}  // namespace corvane::signer
