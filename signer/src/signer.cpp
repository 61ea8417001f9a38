#include "signer/signer.hpp"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "channels/keys.hpp"
#include "core/hd.hpp"
#include "core/random.hpp"
#include "core/secure.hpp"
#include "signer/records_file.hpp"

namespace corvane::signer {
namespace {

constexpr std::string_view kApprovalKeyPath = "m/9000'/2'/1'";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::uint64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

SessionSettings::~SessionSettings() { secure_wipe(seed.data(), seed.size()); }

Expected<std::filesystem::path, std::string> app_data_dir_from(const char* xdg_data_home, const char* home,
                                                               std::string_view app_identifier) {
  std::filesystem::path base;
  if (xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute()) {
    base = xdg_data_home;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return Unexpected(std::string("unknown path"));
  }
  return base / std::filesystem::path(app_identifier);
}

Expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_identifier) {
  return app_data_dir_from(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), app_identifier);
}

Expected<std::filesystem::path, std::string> signer_directory(const std::filesystem::path& data_dir,
                                                              std::string_view node_id) {
  if (node_id.size() != 64) return Unexpected(std::string("bad node id"));
  for (char c : node_id)
    if (!is_hex_digit(c)) return Unexpected(std::string("bad node id"));
  return data_dir / kSignerFolder / std::filesystem::path(node_id);
}

SignerResult<std::shared_ptr<Signer>> Signer::open(ByteView seed, std::filesystem::path records_path,
                                                   ValidatorConfig config, SignerEnv env) {
  CORVANE_TRY(const HdKey master, HdKey::master(seed));
  CORVANE_TRY(const HdKey approval_node, derive_path(master, kApprovalKeyPath));

  std::shared_ptr<Signer> signer(new Signer());
  signer->records_path_ = std::move(records_path);
  signer->approval_key_ = public_key_from_seed(SigningKey(SignatureScheme::ML_DSA_65, approval_node.key));
  signer->backup_key_ = backup_key_from_seed(seed);
  if (!env.clock) env.clock = system_unix_seconds;
  if (!env.random) env.random = [](std::span<std::uint8_t> out) { os_random(out.data(), out.size()); };
  signer->env_ = std::move(env);

  auto dirty = std::make_shared<std::atomic<bool>>(false);
  auto changed = std::make_shared<ChangedRecords>();
  signer->records_dirty_ = dirty;
  signer->changed_ = changed;
  RecordsSink sink = [dirty, changed](const std::vector<SignerRecord>& records) {
    for (const SignerRecord& r : records) changed->records.insert_or_assign(r.key, r);
    dirty->store(true, std::memory_order_seq_cst);
  };
  signer->validator_ =
      std::make_shared<Validator>(std::move(config), std::make_unique<SignerKeys>(master), std::move(sink));

  CORVANE_TRY(RecordsOnDisk on_disk, read_records_files(signer->records_path_));
  CORVANE_CHECK(signer->validator_->load_records(on_disk.records));
  signer->saved_ = std::move(on_disk.saved);
  // Records too large for a backup show at once, not only at the next save.
  if (std::optional<std::string> problem = backup_problem(signer->saved_)) {
    signer->log(*problem);
    signer->backup_health_->set(std::move(*problem));
  }
  return signer;
}

SignerResult<std::shared_ptr<Signer>> Signer::open(const SessionSettings& settings, SignerEnv env) {
  std::error_code ec;
  std::filesystem::create_directories(settings.directory, ec);
  if (ec) return Unexpected(SignerError::data_loss("cannot create the signer directory: " + ec.message()));
  return open(settings.seed, settings.directory / kRecordsFileName, settings.config, std::move(env));
}

Signer::~Signer() { secure_wipe(backup_key_.data(), backup_key_.size()); }

}  // namespace corvane::signer
