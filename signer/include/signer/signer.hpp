#pragma once
// One opened hosted signer, shared by its session, the session's link
// attempts and every request and approval job, and the settings a session
// needs beside it. The Signer keeps of the wallet seed only what it uses: the
// key store inside its Validator, the approval public key and the backup key.
//
// Lock order wherever more than one is held: the save lock, then the
// Validator's state lock, then the channel-key cache lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channels/signer_error.hpp"
#include "channels/validator.hpp"
#include "core/codec.hpp"
#include "core/expected.hpp"
#include "core/keys.hpp"

namespace corvane::signer {

inline constexpr std::string_view kRecordsFileName = "signer-state.bin";
inline constexpr std::string_view kSignerFolder = "hosted-signer";

// Unix seconds, 0 before the epoch.
using Clock = std::function<std::uint64_t()>;
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
using LogSink = std::function<void(std::string_view)>;

std::uint64_t system_unix_seconds();

// The session's settings; the seed is wiped with them.
struct SessionSettings {
  Bytes seed;              // 16 to 64 bytes
  std::string signer_url;  // exactly as the page passed it
  std::filesystem::path directory;
  ValidatorConfig config;
  Array32 node_id{};

  SessionSettings() = default;
  SessionSettings(const SessionSettings&) = default;
  SessionSettings(SessionSettings&&) noexcept = default;
  SessionSettings& operator=(const SessionSettings&) = default;
  SessionSettings& operator=(SessionSettings&&) noexcept = default;
  ~SessionSettings();
};

// What the environment provides; each defaults to the real thing.
struct SignerEnv {
  Clock clock;          // default: the real-time clock
  RandomSource random;  // default: the operating system's source
  LogSink log;          // default: nothing is logged
};

// The application data directory: XDG_DATA_HOME when it holds an absolute
// path, else ".local/share" in the home directory, then the application's
// identifier. "unknown path" when neither names a directory.
Expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_identifier);
// The same from given values (nullptr for an unset variable).
Expected<std::filesystem::path, std::string> app_data_dir_from(const char* xdg_data_home, const char* home,
                                                               std::string_view app_identifier);
// "hosted-signer/{node id}" below the data directory. The node id text must
// be 64 hexadecimal digits (either case, kept as given), so that no text can
// name a folder elsewhere.
Expected<std::filesystem::path, std::string> signer_directory(const std::filesystem::path& data_dir,
                                                              std::string_view node_id);

// The records the Validator announced since the last save, latest per key.
// Guarded by the Validator's state lock: the sink fills it while holding
// it, and a save empties it while holding it.
struct ChangedRecords {
  std::map<std::string, SignerRecord, std::less<>> records;
};

// What the records files hold together, as the saves keep it; guarded by
// the save lock.
struct SavedRecords {
  // Each record in its byte form (key, version, value) as the files and the
  // backup hold it, so that a save encodes only the records that changed.
  std::map<std::string, Bytes, std::less<>> encoded;
  std::uint64_t base_bytes = 0;     // of the records file
  Array32 base_digest{};            // of the records file, as the journal names it
  std::uint64_t journal_bytes = 0;  // the journal's valid length
  // The next save writes the records file and a new journal: there is no
  // usable journal, or a save failed and the files may lack a change.
  bool rewrite = true;
};

// Why the latest save made no backup; cleared by the next backup. The
// status shows it, so that a signer without a backup is never silent.
class BackupHealth {
 public:
  void set(std::string problem) {
    std::lock_guard lock(mu_);
    problem_ = std::move(problem);
  }
  void clear() {
    std::lock_guard lock(mu_);
    problem_.reset();
  }
  std::optional<std::string> problem() const {
    std::lock_guard lock(mu_);
    return problem_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> problem_;
};

class Signer {
 public:
  // Derives the keys, builds the Validator with a sink that marks the
  // records changed and keeps them for the next save, and loads the records
  // file and its journal when there are: a file whose metadata cannot be
  // read counts as none; one that cannot be read, decoded or loaded refuses
  // the opening. Records too large to seal into one backup set the backup
  // health at once.
  static SignerResult<std::shared_ptr<Signer>> open(ByteView seed, std::filesystem::path records_path,
                                                    ValidatorConfig config, SignerEnv env = {});
  // Creates the settings' directory and opens the records file in it.
  static SignerResult<std::shared_ptr<Signer>> open(const SessionSettings& settings, SignerEnv env = {});

  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer();

  Validator& validator() noexcept { return *validator_; }
  const std::filesystem::path& records_path() const noexcept { return records_path_; }
  std::atomic<bool>& records_dirty() noexcept { return *records_dirty_; }
  // Saves run one at a time under it; it guards `saved_records`.
  std::mutex& save_lock() noexcept { return save_mutex_; }
  SavedRecords& saved_records() noexcept { return saved_; }
  // Only with the Validator's state lock held.
  ChangedRecords& changed_records() noexcept { return *changed_; }
  const std::shared_ptr<BackupHealth>& backup_health() const noexcept { return backup_health_; }
  // The merchant approval key's public half (m/9000'/2'/1').
  const PublicKey& approval_key() const noexcept { return approval_key_; }
  // The key that seals and opens backups.
  const Array32& backup_key() const noexcept { return backup_key_; }

  std::uint64_t now() const { return env_.clock(); }
  void random(std::span<std::uint8_t> out) const { env_.random(out); }
  void log(std::string_view line) const {
    if (env_.log) env_.log(line);
  }
  // Keeps `lease` until this Signer is gone; set before the Signer is shared.
  void hold_until_released(std::shared_ptr<void> lease) { lease_ = std::move(lease); }

 private:
  Signer() = default;

  std::shared_ptr<void> lease_;  // first, so it goes last
  std::filesystem::path records_path_;
  std::shared_ptr<std::atomic<bool>> records_dirty_;
  std::shared_ptr<ChangedRecords> changed_;
  std::shared_ptr<Validator> validator_;
  std::mutex save_mutex_;
  SavedRecords saved_;
  std::shared_ptr<BackupHealth> backup_health_ = std::make_shared<BackupHealth>();
  PublicKey approval_key_;
  Array32 backup_key_{};
  SignerEnv env_;
};

}  // namespace corvane::signer
