#include "signer/records_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <random>

#include "channels/records.hpp"
#include "signer_fixture.hpp"
#include "vectors.hpp"
#include "wire_fixtures.hpp"

using namespace signer_fixture;

namespace {

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

ChannelRecord a_channel() {
  ChannelRecord r;
  r.setup = wire_fixtures::setup();
  r.state = CommitmentState{0, {600, 400}, {}};
  return r;
}

// Stores channels straight into the state and announces them, as an
// operation would.
void put_channels(Signer& s, std::initializer_list<std::uint32_t> channels) {
  auto locked = s.validator().lock();
  std::vector<std::string> keys;
  for (std::uint32_t c : channels) {
    locked.state().channels.insert_or_assign(c, a_channel());
    keys.push_back(channel_record_key(c));
  }
  locked.touch_records(keys);
}

// "true", "false" or the failure text.
std::string outcome(const Expected<bool, std::string>& r) {
  if (!r) return r.error();
  return *r ? "true" : "false";
}

// The state as an opening reads it back: "approvals" is saved at version 0
// before anything was approved.
ValidatorState as_loaded(ValidatorState state) {
  state.record_versions.try_emplace(std::string(kApprovalsRecordKey), 0);
  return state;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(RecordsBytes, GoldenAndInKeyOrder) {
  const std::vector<SignerRecord> records = {{"chan/2", 3, {0xaa}}, {"approvals", 1, {0, 0, 0}}, {"chan/10", 2, {}}};
  const std::string hex =
      "01"
      "03"
      "09" +
      to_hex(text("approvals")) +
      "0100000000000000"
      "03"
      "000000"
      "07" +
      to_hex(text("chan/10")) +
      "0200000000000000"
      "00"
      "06" +
      to_hex(text("chan/2")) +
      "0300000000000000"
      "01"
      "aa";
  EXPECT_EQ(to_hex(encode_records(records)), hex);
  auto back = decode_records(corvane::testing::hex_bytes(hex + "ffff"));  // leftovers ignored
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<SignerRecord>{records[1], records[2], records[0]}));
  EXPECT_EQ(to_hex(encode_records({})), "0100");
  EXPECT_EQ(decode_records(corvane::testing::hex_bytes("0100"))->size(), 0u);
}

TEST(RecordsBytes, Refusals) {
  const std::string long_key = "fd0101" + to_hex(Bytes(257, 'k'));
  const std::pair<std::string, std::string> cases[] = {
      {"", "truncated: need 1 bytes at offset 0"},
      {"02", "unknown signer records version"},
      {"01fe41420f00", "varint 1000001 exceeds limit 1000000"},
      {"01fd0100", "non-minimal varint"},
      {"0101" + long_key, "varint 257 exceeds limit 256"},
      {"010102c328", "bad record key"},
      {"010101" + to_hex(text("k")) + "0100", "truncated: need 8 bytes at offset 4"},
      {"010101" + to_hex(text("k")) +
           "0100000000000000"
           "fe01000001",
       "varint 16777217 exceeds limit 16777216"},
      {"010201" + to_hex(text("k")) +
           "0100000000000000"
           "00",
       "truncated: need 1 bytes at offset 13"},
  };
  for (const auto& [hex, message] : cases) {
    SCOPED_TRACE(hex);
    auto r = decode_records(corvane::testing::hex_bytes(hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignerError::decode(message));
  }
}

TEST(SaveRecords, WritesTheRecordsOnceAndInKeyOrder) {
  SignerFixture f;
  // Nothing changed: nothing is written.
  auto idle = save_records(*f.signer);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(*idle);
  EXPECT_FALSE(std::filesystem::exists(f.records_path()));

  put_channels(*f.signer, {0, 1, 2, 10});
  auto first = save_records(*f.signer);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->generation, 4u);
  const Bytes file = read_file(f.records_path());
  auto records = decode_records(file);
  ASSERT_TRUE(records);
  std::vector<std::string> keys;
  for (const auto& r : *records) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"approvals", "chan/0", "chan/1", "chan/10", "chan/2"}));
  EXPECT_EQ((*records)[0], (SignerRecord{"approvals", 0, {0, 0, 0}}));
  EXPECT_EQ((*records)[1], (SignerRecord{"chan/0", 1, encode_channel_record(a_channel())}));
  EXPECT_EQ(mode_of(f.records_path()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path / "signer-state.tmp"));

  // The backup holds exactly the file's bytes.
  auto opened = open_sealed(f.signer->backup_key(), (*first)->generation, (*first)->sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, file);

  // A second save finds nothing changed and leaves the file alone.
  std::filesystem::remove(f.records_path());
  auto second = save_records(*f.signer);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(std::filesystem::exists(f.records_path()));
}

TEST(SaveRecords, TheFileIsPrivateWhateverWasThereBefore) {
  SignerFixture f;
  const mode_t old_mask = ::umask(0);
  for (const char* name : {"signer-state.tmp", "signer-state.bin"}) {
    std::ofstream(f.dir.path / name) << "old";
    std::filesystem::permissions(f.dir.path / name, std::filesystem::perms::all);
  }
  put_channels(*f.signer, {1});
  auto saved = save_records(*f.signer);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(f.records_path()), 0600u);
}

TEST(SaveRecords, AFailedWriteKeepsTheOldFileAndTriesAgain) {
  SignerFixture f;
  put_channels(*f.signer, {1});
  ASSERT_TRUE(save_records(*f.signer));
  const Bytes before = read_file(f.records_path());
  const Bytes journal_before = read_file(f.journal_path());
  // Neither the journal nor a new file can be written.
  put_channels(*f.signer, {2});
  std::filesystem::remove(f.journal_path());
  std::filesystem::create_directories(f.journal_path() / "x");
  std::filesystem::create_directories(f.dir.path / "signer-state.tmp" / "x");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "appending" : "writing anew");
    auto failed = save_records(*f.signer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::system_category().message(EISDIR));
    EXPECT_EQ(read_file(f.records_path()), before);
    EXPECT_TRUE(f.signer->records_dirty());
  }
  std::filesystem::remove_all(f.journal_path());
  std::filesystem::remove_all(f.dir.path / "signer-state.tmp");
  auto again = save_records(*f.signer);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
  EXPECT_EQ(decode_records(read_file(f.records_path()))->size(), 3u);
  EXPECT_EQ(read_file(f.journal_path()).size(), journal_before.size());  // a fresh journal
}

// After the first save only the changed records are written: one journal
// entry per save, the records file untouched, until the journal outgrows it.
TEST(SaveRecords, WritesOnlyWhatChanged) {
  SignerFixture f;
  put_channels(*f.signer, {0, 1, 2});
  ASSERT_TRUE(save_records(*f.signer));
  const Bytes base = read_file(f.records_path());
  const std::uint64_t journal_start = std::filesystem::file_size(f.journal_path());
  const std::uint64_t one_channel = encode_records({*f.signer->validator().lock().channel_record("chan/1")}).size();

  put_channels(*f.signer, {1});
  auto saved = save_records(*f.signer);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(read_file(f.records_path()), base);
  EXPECT_EQ(std::filesystem::file_size(f.journal_path()), journal_start + 4 + one_channel + 32);
  // The backup holds every record, as the next opening reads them.
  EXPECT_EQ(*open_sealed(f.signer->backup_key(), (*saved)->generation, (*saved)->sealed),
            encode_records(f.saved_records()));
  const ValidatorState state = as_loaded(f.snapshot());
  f.reopen();
  EXPECT_EQ(f.snapshot(), state);

  // Once the journal is larger than the file and the least rewrite size,
  // the file is written anew with a fresh journal.
  std::uint64_t saves = 0;
  while (std::filesystem::file_size(f.journal_path()) > journal_start) {
    put_channels(*f.signer, {2});
    ASSERT_TRUE(save_records(*f.signer));
    ASSERT_LT(++saves, kJournalMinRewriteBytes / one_channel + 2);
  }
  EXPECT_GT(saves, kJournalMinRewriteBytes / (4 + one_channel + 32) - 2);
  EXPECT_EQ(decode_records(read_file(f.records_path()))->size(), 4u);
  EXPECT_EQ(f.saved_records(), *decode_records(read_file(f.records_path())));
  const ValidatorState later = as_loaded(f.snapshot());
  f.reopen();
  EXPECT_EQ(f.snapshot(), later);
}

// What a crash leaves: an entry cut short or changed ends the journal there,
// and a journal that follows another records file is not read.
TEST(SaveRecords, ReadsTheJournalUpToItsFirstBadEntry) {
  SignerFixture f;
  put_channels(*f.signer, {0});
  ASSERT_TRUE(save_records(*f.signer));
  const ValidatorState first = as_loaded(f.snapshot());
  put_channels(*f.signer, {1});
  ASSERT_TRUE(save_records(*f.signer));
  const ValidatorState second = as_loaded(f.snapshot());
  const Bytes good = read_file(f.journal_path());
  put_channels(*f.signer, {2});
  ASSERT_TRUE(save_records(*f.signer));
  const Bytes journal = read_file(f.journal_path());
  const Bytes base = read_file(f.records_path());

  auto write = [](const std::filesystem::path& p, ByteView bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  Bytes changed = journal;
  changed[good.size() + 40] ^= 1;
  Bytes other_file = base;
  other_file.push_back(0);  // ignored by the reader, but another file
  struct Case {
    const char* name;
    Bytes journal;
    Bytes base;
    const ValidatorState* expected;
  };
  const Case cases[] = {
      {"cut inside the last entry", Bytes(journal.begin(), journal.end() - 1), base, &second},
      {"cut inside the length", Bytes(journal.begin(), journal.begin() + good.size() + 2), base, &second},
      {"a changed byte in the last entry", changed, base, &second},
      {"a journal of another file", journal, other_file, &first},
      {"a journal cut inside its header", Bytes(journal.begin(), journal.begin() + 20), base, &first},
      {"a records file written before there was a journal", {}, base, &first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(f.journal_path(), c.journal);
    if (c.journal.empty()) std::filesystem::remove(f.journal_path());
    write(f.records_path(), c.base);
    f.reopen();
    EXPECT_EQ(f.snapshot(), *c.expected);
    // The next save goes on from what was read, and nothing is lost.
    put_channels(*f.signer, {7});
    ASSERT_TRUE(save_records(*f.signer));
    const ValidatorState now = as_loaded(f.snapshot());
    f.reopen();
    EXPECT_EQ(f.snapshot(), now);
  }
}

// The most a signer can hold: every channel the cap lets in at its largest,
// and every list of the approvals and nonces full.
TEST(SaveRecords, AFullSignerSealsIntoOneBackup) {
  SignerFixture f;
  {
    auto locked = f.signer->validator().lock();
    ValidatorState& st = locked.state();
    const ChannelRecord largest = largest_channel_record();
    for (std::uint32_t c = 0; c < kMaxChannels; ++c) st.channels.emplace(UINT32_MAX - c, largest);
    for (std::uint32_t i = 0; i < kRecordListLimit; ++i) {
      Array32 a{};
      std::memcpy(a.data(), &i, sizeof i);
      st.payment_approvals.push_back({a, UINT64_MAX});
      st.approved_amounts.emplace(a, UINT64_MAX);
      ApprovalNonce n{};
      std::memcpy(n.data(), &i, sizeof i);
      st.used_nonces.emplace(n, UINT64_MAX);
    }
    for (std::uint64_t i = 0; i < kMaxAllowanceSlots; ++i) st.allowance_use.push_back({UINT64_MAX - i, UINT64_MAX});
    locked.touch_records({std::string(kApprovalsRecordKey)});
  }
  auto saved = save_records(*f.signer);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  EXPECT_LE((*saved)->sealed.size(), kMaxSealedBackupBytes);
  EXPECT_FALSE(f.signer->backup_health()->problem());
  EXPECT_TRUE(f.log.empty());
  // Sealed record by record, it opens to the file's bytes.
  EXPECT_EQ(*open_sealed(f.signer->backup_key(), (*saved)->generation, (*saved)->sealed), read_file(f.records_path()));
}

// A signer that holds more than a backup carries (records written before
// the channel cap) saves them and shows why there is no backup, until a
// backup can be made again.
TEST(SaveRecords, ABackupTooLargeToRestoreIsAnErrorUntilOneIsMade) {
  SignerFixture f;
  {
    auto locked = f.signer->validator().lock();
    for (std::uint32_t c = 0; c < 3 * kMaxChannels; ++c) locked.state().channels.emplace(c, largest_channel_record());
  }
  f.signer->records_dirty() = true;
  auto saved = save_records(*f.signer);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(*saved);
  EXPECT_GT(std::filesystem::file_size(f.records_path()), kMaxSealedBackupBytes);
  const auto problem = f.signer->backup_health()->problem();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("saved but not backed up: a backup above 16777216 bytes could not be restored"),
            std::string::npos)
      << *problem;
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_EQ(f.log[0], *problem);

  // Saved all the same: a new opening reads every channel, and shows at
  // once, before any save, that they have no backup.
  f.log.clear();
  f.reopen();
  EXPECT_EQ(f.snapshot().channels.size(), 3 * kMaxChannels);
  EXPECT_EQ(f.signer->backup_health()->problem(), problem);
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_EQ(f.log[0], *problem);
  {
    auto locked = f.signer->validator().lock();
    for (std::uint32_t c = kMaxChannels; c < 3 * kMaxChannels; ++c) locked.state().channels.erase(c);
    locked.touch_records({std::string(kApprovalsRecordKey)});
  }
  f.signer->saved_records().rewrite = true;
  auto again = save_records(*f.signer);
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE(f.signer->backup_health()->problem());
}

TEST(Backup, SealsWithTheSeedsKeyAndTheGeneration) {
  // Known answers from an independent ChaCha20-Poly1305 (RFC 8439).
  Array32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  BackupNonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(to_hex(seal_backup(key, 0x0102030405060708, Bytes{1, 0}, nonce)),
            "a0a1a2a3a4a5a6a7a8a9aaab0dabad650c12f4acb7b07b44494b55143faf");
  Bytes hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i);
  const Bytes sealed = seal_backup(key, 7, hundred, nonce);
  EXPECT_EQ(to_hex(sealed),
            "a0a1a2a3a4a5a6a7a8a9aaab0caa7a5c49e3c4aaa806f91ff0f7f3f48d4fc1ac577f76b4acc1c1aa6d7fdd134ca134a98aecd9a"
            "deee5df96317c56697af5780b3d395db61f6d317b70179bf7f1ba250d7cacd4b76ab998c241fde73150c85db048e9c0f723711"
            "0dbd291fee4fc2605c39bbe0d91f4fe3babb6f3122bca8856d5");
  EXPECT_EQ(*open_sealed(key, 7, sealed), hundred);
  EXPECT_EQ(to_hex(backup_key_from_seed(test_seed())),
            "5e379456eaab4ac4c980204b3730118ef5a806759d0cde4cd23eade0fd015e9d");

  const SignerError no_open = SignerError::decode("the backup does not open with this seed");
  Bytes changed = sealed;
  changed[40] ^= 1;
  Array32 other_key = key;
  other_key[0] ^= 1;
  EXPECT_EQ(open_sealed(key, 8, sealed).error(), no_open);
  EXPECT_EQ(open_sealed(other_key, 7, sealed).error(), no_open);
  EXPECT_EQ(open_sealed(key, 7, changed).error(), no_open);
  EXPECT_EQ(open_sealed(key, 7, ByteView(sealed).first(27)).error(), no_open);
  EXPECT_EQ(open_sealed(key, 7, ByteView(sealed).first(11)).error(), SignerError::decode("backup too short"));
  // An empty plaintext seals to nonce and tag alone.
  EXPECT_EQ(*open_sealed(key, 0, seal_backup(key, 0, {}, nonce)), Bytes{});
}

// A backup of many channels is encrypted in slices side by side; the
// cipher's own one-piece opening takes it back, and refuses it once any
// slice, the short last one too, has a changed byte.
TEST(Backup, ALargeBackupOpensWithTheCiphersOwnOpening) {
  Array32 key{};
  key[0] = 3;
  BackupNonce nonce{};
  nonce[11] = 9;
  Bytes plain(3 * 1024 * 1024 + 37);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  const Bytes sealed = seal_backup(key, 42, plain, nonce);
  ASSERT_EQ(sealed.size(), kBackupNonceBytes + plain.size() + kBackupTagBytes);
  EXPECT_EQ(*open_sealed(key, 42, sealed), plain);
  for (const std::size_t at :
       {kBackupNonceBytes, kBackupNonceBytes + 128 * 1024, sealed.size() - kBackupTagBytes - 1}) {
    Bytes changed = sealed;
    changed[at] ^= 0x40;
    EXPECT_FALSE(open_sealed(key, 42, changed)) << at;
  }
}

TEST(Backup, TwoSealsOfTheSameRecordsDiffer) {
  SignerFixture f;
  put_channels(*f.signer, {5});
  auto first = save_records(*f.signer);
  f.signer->records_dirty() = true;
  auto second = save_records(*f.signer);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->generation, (*second)->generation);
  EXPECT_NE((*first)->sealed, (*second)->sealed);
}

TEST(Backup, RestoresIntoASignerWithoutRecordsOnly) {
  SignerFixture source;
  put_channels(*source.signer, {3, 4});
  ASSERT_EQ(source.approve(payment(0x21, 9, kNow + 60, 1)), SignerResponse(response::Ok{}));
  put_channels(*source.signer, {3});
  auto made = save_records(*source.signer);
  ASSERT_TRUE(made && *made);
  // The approval's save returned a backup the node never got; the one made
  // now carries every record.
  const SealedBackup backup = **made;
  EXPECT_EQ(backup.generation, 2u + 1u + 1u + 1u);

  struct Case {
    const char* name;
    std::function<void(SignerFixture&)> prepare;
    std::uint64_t generation;
    Bytes sealed;
    std::string outcome;
  };
  Bytes flipped = backup.sealed;
  flipped[20] ^= 1;
  const Case cases[] = {
      {"an empty backup", {}, backup.generation, {}, "false"},
      {"a signer with a channel, even for bytes that do not open",
       [](SignerFixture& f) { put_channels(*f.signer, {9}); }, 0, Bytes(5, 1), "false"},
      {"a signer with an approval and no channel",
       [](SignerFixture& f) { ASSERT_EQ(f.approve(payment(0x01, 1, kNow + 5, 7)), SignerResponse(response::Ok{})); },
       backup.generation, backup.sealed, "false"},
      {"11 bytes", {}, 0, Bytes(11, 1), "decode: backup too short"},
      {"27 bytes", {}, 0, Bytes(27, 1), "decode: the backup does not open with this seed"},
      {"a generation one higher",
       {},
       backup.generation + 1,
       backup.sealed,
       "decode: the backup does not open with this seed"},
      {"a changed byte", {}, backup.generation, flipped, "decode: the backup does not open with this seed"},
      {"sealed bytes that are no records",
       {},
       3,
       seal_backup(backup_key_from_seed(test_seed()), 3, Bytes{2}, BackupNonce{}),
       "decode: unknown signer records version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignerFixture f;
    if (c.prepare) c.prepare(f);
    const ValidatorState before = f.snapshot();
    EXPECT_EQ(outcome(open_backup(*f.signer, c.generation, c.sealed)), c.outcome);
    EXPECT_EQ(f.snapshot(), before);
  }

  SignerFixture other_seed(SignerFixture::quick_config(), test_seed(0x01));
  EXPECT_EQ(outcome(open_backup(*other_seed.signer, backup.generation, backup.sealed)),
            "decode: the backup does not open with this seed");

  SignerFixture fresh;
  EXPECT_EQ(outcome(open_backup(*fresh.signer, backup.generation, backup.sealed)), "true");
  EXPECT_EQ(fresh.snapshot(), source.snapshot());
  // The restore is saved at once, as a new records file; the restored
  // approval's nonce stays used.
  EXPECT_EQ(*decode_records(read_file(fresh.records_path())), source.saved_records());
  EXPECT_EQ(fresh.approve(payment(0x21, 9, kNow + 60, 1)),
            SignerResponse(rejected("approval-replayed", "this approval was used already")));
}

TEST(OpenSigner, LoadsItsFileAndRefusesABadOne) {
  SignerFixture f;
  put_channels(*f.signer, {7});
  ASSERT_TRUE(save_records(*f.signer));
  const ValidatorState saved = f.snapshot();
  f.reopen();
  EXPECT_EQ(f.snapshot().channels, saved.channels);
  // The versions as written, "approvals" at 0 included.
  EXPECT_EQ(f.snapshot().record_versions,
            (std::map<std::string, std::uint64_t, std::less<>>{{"approvals", 0}, {"chan/7", 1}}));
  EXPECT_FALSE(f.signer->records_dirty());

  std::ofstream(f.records_path(), std::ios::binary | std::ios::trunc) << '\x02';
  auto bad = Signer::open(f.seed, f.records_path(), f.config, f.env());
  ASSERT_FALSE(bad);
  EXPECT_EQ(signer_error_to_string(bad.error()), "decode: unknown signer records version");
  std::ofstream(f.records_path(), std::ios::binary | std::ios::trunc) << std::string(
                                                                             "\x01\x01\x04"
                                                                             "chan",
                                                                             7)
                                                                      << std::string(8, '\0') << '\0';
  bad = Signer::open(f.seed, f.records_path(), f.config, f.env());
  ASSERT_FALSE(bad);
  EXPECT_EQ(signer_error_to_string(bad.error()), "decode: unknown record chan");

  auto short_seed = Signer::open(Bytes(15, 1), f.records_path(), f.config, f.env());
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(signer_error_to_string(short_seed.error()), "decode: master seed must be 16..64 bytes");
}

// A child process saves changing records over and over and is killed at a
// random instant, inside an append to the journal or a rewrite of both
// files; the files must then hold one whole state, never a torn or missing
// one, and never one older than a save the child saw finish.
TEST(SaveRecords, SurvivesAKillAtAnyInstant) {
  const char* env = std::getenv("CORVANE_CRASH_ROUNDS");
  const int rounds = env ? std::atoi(env) : 100;
  SignerFixture f;
  {
    // Some bulk, so that kills land inside writes too; the journal is
    // rewritten every dozen saves or so.
    auto locked = f.signer->validator().lock();
    for (std::uint32_t i = 0; i < 3000; ++i) {
      Array32 h{};
      std::memcpy(h.data(), &i, sizeof i);
      locked.state().forwarded_hashes.insert(h);
    }
    ASSERT_TRUE(locked.add_spend_approval(NATIVE_ASSET, 1));
    locked.touch_records({std::string(kApprovalsRecordKey)});
  }
  ASSERT_TRUE(save_records(*f.signer));
  f.signer.reset();

  std::mt19937 rng(12345);
  std::uint64_t last = 1;
  for (int round = 0; round < rounds; ++round) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      auto opened = Signer::open(f.seed, f.records_path(), f.config, f.env());
      if (!opened) ::_exit(3);
      Signer& s = **opened;
      for (;;) {
        std::uint64_t amount = 0;
        {
          auto locked = s.validator().lock();
          (void)locked.add_spend_approval(NATIVE_ASSET, 1);
          amount = locked.state().approved_amounts.at(NATIVE_ASSET);
          locked.touch_records({std::string(kApprovalsRecordKey)});
        }
        if (!save_records(s)) ::_exit(4);
        // Reported only once the save has returned.
        if (::write(done[1], &amount, sizeof amount) != sizeof amount) ::_exit(5);
      }
    }
    ::close(done[1]);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20'000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child ended with " << WEXITSTATUS(status);
    std::uint64_t saved = last, report = 0;
    while (::read(done[0], &report, sizeof report) == sizeof report) saved = report;
    ::close(done[0]);

    auto on_disk = read_records_files(f.records_path());
    ASSERT_TRUE(on_disk) << "round " << round << ": " << on_disk.error();
    Validator check(f.config, std::make_unique<SignerKeys>(*HdKey::master(f.seed)));
    ASSERT_TRUE(check.load_records(on_disk->records)) << "round " << round;
    auto locked = check.lock();
    const std::uint64_t amount = locked.state().approved_amounts.at(NATIVE_ASSET);
    // Every save raises both by one: a state from two saves would differ.
    EXPECT_EQ(locked.state().record_versions.at("approvals"), amount) << "round " << round;
    EXPECT_EQ(locked.state().forwarded_hashes.size(), 3000u);
    EXPECT_GE(amount, saved) << "round " << round << ": a finished save was lost";
    last = amount;
  }
}

}  // namespace
