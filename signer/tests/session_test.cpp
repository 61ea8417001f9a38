// The hosted signer driven through the real command handler against the test
// store node: start, authenticate, serve, back off, stop, restart, restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "channels/keys.hpp"
#include "core/hd.hpp"
#include "core/lock.hpp"
#include "signer/commands.hpp"
#include "signer/link.hpp"
#include "signer/records_file.hpp"
#include "signer/request.hpp"
#include "signer/response.hpp"
#include "signer/session.hpp"
#include "signer_fixture.hpp"
#include "storenode/store_node.hpp"

using namespace signer_fixture;
using namespace std::chrono_literals;
using corvane::storenode::Misbehaviour;
using corvane::storenode::StoreNode;
using corvane::storenode::StoreNodeOptions;

namespace {

constexpr std::uint32_t kMagic = 0xFF4A7EA7u;
const std::string kSeedHex(64, '5');  // 32 bytes of 0x55

// One reading of the status command. An empty optional means that the field was null or, for
// backup_error, missing from the reply.
struct Status {
  std::string state;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry;
  std::optional<std::string> backup_error;
};

// The keys error and retry_in_secs are expected in every reply, with null for no value, while
// backup_error is left out when there is nothing to report. That is why only the last one is
// looked up with contains.
Status parse_status(const std::string& text) {
  auto j = Json::parse(text);
  Status s;
  s.state = j["state"].get<std::string>();
  if (!j["error"].is_null()) s.error = j["error"].get<std::string>();
  if (!j["retry_in_secs"].is_null()) s.retry = j["retry_in_secs"].get<std::uint64_t>();
  if (j.contains("backup_error")) s.backup_error = j["backup_error"].get<std::string>();
  return s;
}

// Polls `done` until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Real time, not the manual timeline: the limit only bounds how long a test may hang, while the
  // waits of the signer itself move when a test advances them.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A signer host with its own data directory, manual timeline and settable clock, driven by the
// same command names and JSON arguments that the handler takes. The services keep plain pointers
// into this object, so it has to stay in place while a session runs. Members are destroyed in
// reverse order, which keeps the runtime alive until env is gone.
struct Harness {
  TempDir dir;
  Runtime runtime{2, 4};
  // Stands still until a test calls advance. Back-offs and deadlines are therefore exact, and take
  // no real time.
  std::shared_ptr<ManualTimeline> time = std::make_shared<ManualTimeline>();
  CommandEnv env;
  Bytes seed = *decode_hex_strict(kSeedHex);
  // Wall-clock seconds, separate from the timeline above: advancing one does not move the other.
  // It is atomic so that a test can change it while a session is running.
  std::atomic<std::uint64_t> unix_now{kNow};

  Harness() {
    auto services = std::make_shared<SignerServices>();
    services->runtime = &runtime;
    services->timeline = time;
    services->clock = [this] { return unix_now.load(); };
    env.services = services;
    env.signers = std::make_shared<Signers>();
    // Runs the task on the calling thread before returning, so that a command handed to spawn has
    // finished by the time call() looks for its answer.
    env.spawn = [](std::function<void()> task) { task(); };
    env.data_dir = [d = dir.path]() -> Expected<std::filesystem::path, std::string> { return d; };
  }

  // The callback writes to a local variable, so the handler has to answer before invoke_handler
  // returns. No answer by then becomes an error value that names the problem.
  CommandAnswer call(std::string_view name, const Json& args) {
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(invoke_handler(
        name, args, [&](CommandAnswer a) { answer = std::move(a); }, env));
    return answer ? *answer : CommandAnswer(Unexpected(std::string("no answer")));
  }
  // Returns as soon as the command has answered, with the status at that moment. Tests have to
  // wait for "connected" themselves.
  CommandAnswer start(const std::string& node, const std::string& url) {
    return call("hosted_signer_start", {{"nodeId", node}, {"signerUrl", url}, {"seedHex", kSeedHex}});
  }
  Status status(const std::string& node) { return parse_status(*call("hosted_signer_status", {{"nodeId", node}})); }
  void stop(const std::string& node) { EXPECT_EQ(*call("hosted_signer_stop", {{"nodeId", node}}), "null"); }

  // Polls the status as the screens do, until `want` holds.
  bool wait_status(const std::string& node, const std::function<bool(const Status&)>& want,
                   std::chrono::seconds limit = 20s) {
    if (eventually([&] { return want(status(node)); }, limit)) return true;
    // Shows the status at the time-out, so a failed wait tells where the session got stuck.
    ADD_FAILURE() << "status stayed " << *call("hosted_signer_status", {{"nodeId", node}});
    return false;
  }
  bool wait_state(const std::string& node, const std::string& state) {
    return wait_status(node, [&](const Status& s) { return s.state == state; });
  }
  // State, error and wait are matched in one reading of the status, so an error left from one
  // attempt cannot be paired with the wait of another.
  bool wait_retrying(const std::string& node, const std::string& error, std::uint64_t secs) {
    return wait_status(node,
                       [&](const Status& s) { return s.state == "retrying" && s.error == error && s.retry == secs; });
  }

  // A log file that does not exist yet reads as empty text, so a test may begin polling before the
  // first line is written.
  std::string log() const {
    std::ifstream in(dir.path / "hosted-signer.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool wait_log(const std::string& needle, std::chrono::seconds limit = 20s) const {
    if (eventually([&] { return log().find(needle) != std::string::npos; }, limit)) return true;
    ADD_FAILURE() << "log lacks " << needle << ":\n" << log();
    return false;
  }
  // Lets a test tell a new line from an older one with the same text: take the count, act, then
  // wait for it to change.
  std::size_t count_log(const std::string& needle) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::filesystem::path records(const std::string& node) const {
    return dir.path / "hosted-signer" / node / "signer-state.bin";
  }
};

// The command answers with a JSON string, so the quotes at both ends are cut off before the hex is
// decoded.
Bytes signer_key_wire() {
  auto hex = hosted_signer_key(kSeedHex);
  std::string text = hex->substr(1, hex->size() - 2);
  return *decode_hex_strict(text);
}

// The node is told which key to expect before any signer connects, so a session started with
// kSeedHex passes its check.
std::unique_ptr<StoreNode> paired_node(StoreNodeOptions options = {}) {
  auto node = std::make_unique<StoreNode>(std::move(options));
  node->expect_signer_key(signer_key_wire());
  return node;
}

Bytes body_of(const SignerRequest& r) { return *encode_request(r); }

// Sends one request and waits for its reply. With no reply the failure is recorded and a Rejected
// value comes back, so a caller that looks for another kind of response fails on its own check and
// does not read an empty result.
SignerResponse ask(StoreNode& node, const SignerRequest& r) {
  auto reply = node.request(body_of(r));
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return response::Rejected{"test", "no reply"};
  auto decoded = decode_response(*reply);
  EXPECT_TRUE(decoded);
  return *decoded;
}

// The keys of the other side of the channels, from a seed that differs from the signer's. They are
// derived once and shared by all tests.
const SignerKeys& peer_keys() {
  static SignerKeys keys(*HdKey::master(Bytes(32, 0x77)));
  return keys;
}

// Builds a setup in which side 0 is the signer under test. Its keys are requested over the link,
// so the session must already be serving. The channel number is also the index of the funding
// outpoint, which gives each channel an outpoint of its own.
ChannelSetup channel_setup(StoreNode& node, std::uint32_t channel) {
  ChannelSetup s;
  s.network_magic = kMagic;
  s.value = 1'020'000;
  s.funding_outpoint = OutPoint{Array32{0xf1}, channel};
  s.keys[0] = std::get<response::Keys>(ask(node, request::GetChannelPublicKeys{channel})).keys;
  s.keys[1] = *channel_public_keys(peer_keys(), channel);
  // Must agree with the second balance in the commitment that open_channel builds for the same
  // setup.
  s.side1_opening_balance = 400'000;
  s.delays = {144, 72};
  return s;
}

// The first commitment of a channel, number 0 with no HTLCs. Building it already costs a round
// trip for the channel keys, so two requests reach the signer for each channel opened this way.
SignerRequest open_channel(StoreNode& node, std::uint32_t channel) {
  return request::SignCounterpartyCommitment{channel, channel_setup(node, channel), Role::Side0,
                                             CommitmentState{0, {600'000, 400'000}, {}}, Array32{9}};
}

// Sends `amount` of one of the signer's wallet coins to a lock that is not
// its own.
SignerRequest spend_away(std::uint32_t coin, std::uint64_t amount) {
  const SignerKeys own(*HdKey::master(*decode_hex_strict(kSeedHex)));
  // The lock of wallet key 0, 0, the same key that the spend names for its input. It is static
  // because the tests build hundreds of spends from one seed.
  static const Lock home = pubkey_hash_lock(public_key_from_seed(*derive_wallet_key(own.wallet_root(), 0, 0)));
  TransactionBody body;
  // The caller's coin number selects the outpoint, so spends with different numbers never use the
  // same coin twice.
  body.inputs.push_back(TxInput{OutPoint{Array32{0x50}, coin}});
  // The whole amount of the coin goes to the burn lock, with no change and no fee, so the value
  // leaving the wallet is exactly `amount`.
  body.outputs.push_back(TxOutput{NATIVE_ASSET, amount, Lock{LockKind::burn(), {9}}});
  // One empty witness goes with the one input, because the encoder refuses a transaction whose
  // witness count differs from its input count.
  return request::SignOnchainSpend{Transaction(std::move(body), {{}}),
                                   {TxOutput{NATIVE_ASSET, amount, home}},
                                   kMagic,
                                   {{KeyRef{KeyRef::WalletKey{0, 0}}}}};
}

}  // namespace

TEST(SignerSession, ServesANodeEndToEndAndStops) {
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  // The answer to the start command comes before any connection is made, so it shows "connecting"
  // with no error and no wait.
  EXPECT_EQ(*h.start(id, node->url()), R"({"state":"connecting","error":null,"retry_in_secs":null})");
  ASSERT_TRUE(h.wait_state(id, "connected"));
  ASSERT_TRUE(node->wait_accepted(1));
  EXPECT_TRUE(node->auth_failures().empty());

  // The first receive key of the seed the signer was started with.
  const SignerKeys own(*HdKey::master(h.seed));
  auto key0 = derive_wallet_key(own.wallet_root(), 0, 0);
  EXPECT_EQ(ask(*node, request::GetWalletLock{0, 0}),
            SignerResponse(response::WalletLock{pubkey_hash_lock(public_key_from_seed(*key0))}));

  // A change of records is answered, saved and backed up.
  auto opened = ask(*node, open_channel(*node, 4));
  ASSERT_TRUE(std::holds_alternative<response::Signatures>(opened));
  ASSERT_TRUE(node->wait_backups(1));
  EXPECT_TRUE(std::filesystem::exists(h.records(id)));

  // A relayed approval, a refused one, and an undecodable request.
  const Bytes approval = encode_approval(payment(0x31, 5, kNow + 60, 1));
  auto ok = node->approval(approval, sign_approval_bytes(h.seed, approval));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*decode_response(*ok), SignerResponse(response::Ok{}));
  // The same bytes with a valid signature a second time: an approval counts once, and the refusal
  // has a code of its own.
  auto replayed = node->approval(approval, sign_approval_bytes(h.seed, approval));
  EXPECT_EQ(std::get<response::Rejected>(*decode_response(*replayed)).code, "approval-replayed");
  // Tag 14 is one past the last known request. The signer answers it with a rejection, so one
  // unreadable request does not cost the node its link.
  auto bad = node->request(Bytes{14});
  EXPECT_EQ(std::get<response::Rejected>(*decode_response(*bad)).code, "signer-error");

  h.stop(id);
  EXPECT_EQ(h.status(id).state, "stopped");
  ASSERT_TRUE(h.wait_log("] stopped"));
  const std::string log = h.log();
  // Log lines start with the first 16 characters of the node id in brackets.
  const std::string tag = std::string("[").append(id, 0, 16).append("] ");
  const auto requested = log.find(tag + "start requested (" + node->url() + ")");
  const auto connecting = log.find(tag + "connecting");
  const auto connected = log.find(tag + "connected");
  const auto stopped = log.find(tag + "stopped");
  EXPECT_NE(log.find(tag + "signer started"), std::string::npos);
  EXPECT_LT(requested, connecting);
  EXPECT_LT(connecting, connected);
  EXPECT_LT(connected, stopped);
  // find returns npos, the largest value, when the text is missing. A log without the "stopped"
  // line would pass the comparison before this one, so its presence needs a check of its own.
  EXPECT_NE(stopped, std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((h.dir.path / "hosted-signer.log").c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write the log, and nobody else
  // has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Follows one set of records through a restart on the same machine and then through a restore on
// another. Both must end with the state that the first session left behind.
TEST(SignerSession, RestartKeepsStateAndRestoreFillsAnEmptySigner) {
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  ASSERT_TRUE(h.start(id, node->url()));
  ASSERT_TRUE(node->wait_accepted(1));
  ASSERT_TRUE(std::holds_alternative<response::Signatures>(ask(*node, open_channel(*node, 4))));
  ASSERT_TRUE(node->wait_backups(1));
  const auto first = node->backups().back();

  // A start of the same node, in the other letter case, drains the first
  // session and reads the records it left.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(h.start(upper, node->url()));
  // Each spelling of the id has its own status: the old one turns to "stopped" while the new one
  // connects. The records are shared, as the next checks show.
  ASSERT_TRUE(h.wait_state(id, "stopped")) << h.log();
  ASSERT_TRUE(h.wait_state(upper, "connected"));
  ASSERT_TRUE(node->wait_accepted(2));
  // No folder may appear under the upper-case spelling, or one node would have two sets of records
  // that drift apart.
  EXPECT_FALSE(std::filesystem::exists(h.dir.path / "hosted-signer" / upper));
  ASSERT_TRUE(std::holds_alternative<response::Signatures>(ask(*node, open_channel(*node, 5))));
  ASSERT_TRUE(node->wait_backups(2));
  // The generation has to go on rising after a restart. Starting again from the beginning would
  // make a newer backup look older than the one before it.
  EXPECT_GT(node->backups().back().generation, first.generation);
  h.stop(upper);

  // Another machine's empty signer takes the node's backup back.
  Harness fresh;
  // The node hands back the first backup, not its latest, so the restored file can be compared
  // with bytes the test already holds.
  node->set_restore(corvane::storenode::Backup{first.generation, first.sealed});
  ASSERT_TRUE(fresh.start(id, node->url()));
  ASSERT_TRUE(fresh.wait_state(id, "connected"));
  // Read as soon as the status says "connected", so the restored records must be on disk by that
  // time.
  std::ifstream in(fresh.records(id), std::ios::binary);
  // The parentheses around the first iterator are needed: without them the line would declare a
  // function.
  const Bytes restored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Opening takes the generation as well as the key from the seed, so both have to be the ones the
  // backup was sealed with. The records file must hold exactly the opened bytes.
  auto opened = open_sealed(backup_key_from_seed(fresh.seed), first.generation, first.sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(restored, *opened);
  fresh.stop(id);
}

TEST(SignerSession, BackoffDoublesToAMinuteAndACleanCloseResetsIt) {
  Harness h;
  auto node = paired_node();
  node->set_misbehaviour(Misbehaviour::RefuseSigner);
  const std::string id = node->node_id_hex();
  ASSERT_TRUE(h.start(id, node->url()));
  // Doubling from 1 gives 32 at the sixth wait; the next would be 64 and is held at 60, and the
  // last entry shows that it stays there.
  const std::uint64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    const std::uint64_t secs = waits[i];
    ASSERT_TRUE(h.wait_retrying(id, "the node refused the signer", secs));
    // The status can show the wait before its timer is set. Advancing at that point would move the
    // time past a timer that does not exist yet, and the session would then wait for good.
    ASSERT_TRUE(h.time->wait_for_pending(1, std::chrono::seconds(secs)));
    // Serving after the last wait, then a clean close: back to 1, and the
    // next failure shows 2.
    if (i + 1 == std::size(waits)) node->set_misbehaviour(Misbehaviour::None);
    h.time->advance(std::chrono::seconds(secs));
  }
  ASSERT_TRUE(h.wait_state(id, "connected"));
  ASSERT_TRUE(node->wait_accepted(1));
  // Set before the link is closed, so that the very next attempt meets the refusal. The clean
  // close shows a wait of 1, and the failure after it a wait of 2.
  node->set_misbehaviour(Misbehaviour::RefuseSigner);
  node->close_link();
  ASSERT_TRUE(h.wait_retrying(id, "the node closed the link", 1));
  ASSERT_TRUE(h.time->wait_for_pending(1, 1s));
  h.time->advance(1s);
  ASSERT_TRUE(h.wait_retrying(id, "the node refused the signer", 2));
  h.stop(id);
}

TEST(SignerSession, StopEndsTheSessionWhereverItWaits) {
  struct Case {
    const char* name;
    Misbehaviour behaviour;
    std::string reached;  // the state to reach before the stop
  };
  const Case cases[] = {
      {"during the connection", Misbehaviour::SilentBeforeChallenge, "connecting"},
      {"during the back-off", Misbehaviour::RefuseSigner, "retrying"},
      {"while serving", Misbehaviour::None, "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new harness and node, so timers and log lines from one case cannot satisfy
    // the waits of the next.
    Harness h;
    auto node = paired_node();
    node->set_misbehaviour(c.behaviour);
    const std::string id = node->node_id_hex();
    ASSERT_TRUE(h.start(id, node->url()));
    if (c.behaviour == Misbehaviour::SilentBeforeChallenge) {
      ASSERT_TRUE(h.time->wait_for_pending(1, 15s));  // waiting for the challenge
    }
    ASSERT_TRUE(h.wait_state(id, c.reached));
    if (c.behaviour == Misbehaviour::None) {
      ASSERT_TRUE(node->wait_accepted(1));
      // Sent without waiting for the reply, so that the stop can arrive while the request is still
      // being worked on.
      node->send_request(body_of(request::GetChannelPublicKeys{3}));  // a job in flight
    }
    h.stop(id);
    EXPECT_EQ(h.status(id).state, "stopped");
    // The session ends without time moving, and its Signer lets go of the
    // records: a new start of the node opens them.
    ASSERT_TRUE(h.wait_log("] stopped"));
    node->set_misbehaviour(Misbehaviour::None);
    ASSERT_TRUE(h.start(id, node->url()));
    ASSERT_TRUE(h.wait_state(id, "connected"));
    h.stop(id);
  }
}

// All cases run through one session, so the back-off carries over from case to case: 1 after the
// first failure, then 2, 4, 8, 16, 32 and 60 from there on. Cases that fail after the link was
// accepted do not bring it back to 1; only a clean close does.
TEST(SignerSession, MisbehavingNodesEachGetTheirErrorAndARetry) {
  struct Case {
    Misbehaviour behaviour;
    std::string error;
    Timeline::Duration wait;  // a deadline that has to pass first
    // How often the wait has to pass before the error comes. A silent node is given up only after
    // three stretches of 20 seconds.
    int waits = 1;
  };
  const Case cases[] = {
      {Misbehaviour::PingBeforeChallenge, "the node sent no challenge", 0s},
      {Misbehaviour::TextChallenge, "the node sent no challenge", 0s},
      {Misbehaviour::SilentBeforeChallenge, "the node sent no challenge", 15s},
      {Misbehaviour::UnknownTagChallenge, "bad challenge", 0s},
      {Misbehaviour::ForeignNodeKey, "this is not the node the signer was paired with", 0s},
      {Misbehaviour::BadChallengeSignature, "the node's challenge is not signed by it", 0s},
      {Misbehaviour::RefuseSigner, "the node refused the signer", 0s},
      {Misbehaviour::NeverAccept, "the node refused the signer", 15s},
      {Misbehaviour::SecondChallenge, "unexpected frame from the node", 0s},
      {Misbehaviour::UnknownTagWhileServing, "unexpected frame from the node", 0s},
      {Misbehaviour::OversizeRequestBody, "unexpected frame from the node", 0s},
      {Misbehaviour::SilentWhileServing, "the node stopped answering", 20s, 3},
  };
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  node->set_misbehaviour(Misbehaviour::SilentBeforeChallenge);
  ASSERT_TRUE(h.start(id, node->url()));
  // The wait that the session shows at the moment. It is used to end the current back-off, and
  // then raised to what the next failure must show.
  std::uint64_t backoff = 1;
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (first) {
      // The first attempt already waits for a challenge that will not come.
      ASSERT_TRUE(h.time->wait_for_pending(1, 15s));
      h.time->advance(15s);
      ASSERT_TRUE(h.wait_retrying(id, "the node sent no challenge", backoff));
      first = false;
    }
    // Changed while the session is still backing off, so the coming attempt is the first to meet
    // the new behaviour.
    node->set_misbehaviour(c.behaviour);
    // Both counts are taken before the time moves. Taken later, they could already include the
    // attempt they are meant to detect.
    const std::size_t retries = h.count_log("] retrying in ");
    const std::size_t verified = node->verified();
    ASSERT_TRUE(h.time->wait_for_pending(1, std::chrono::seconds(backoff)));
    h.time->advance(std::chrono::seconds(backoff));
    backoff = std::min<std::uint64_t>(backoff * 2, 60);
    if (c.behaviour == Misbehaviour::NeverAccept || c.behaviour == Misbehaviour::SilentWhileServing) {
      // The deadline to end is the one after the AuthReply, not the challenge's.
      while (node->verified() == verified) std::this_thread::sleep_for(2ms);
    }
    if (c.behaviour == Misbehaviour::SilentWhileServing) {
      // The silence only counts once the link is serving, so the 20-second waits below must not
      // start earlier.
      ASSERT_TRUE(h.wait_state(id, "connected"));
    }
    for (int i = 0; i < c.waits && c.wait.count() > 0; ++i) {
      // Each stretch sets a new timer after the last one has fired, so the loop waits for it
      // before every advance. One advance of 60 seconds would not take the session through the
      // same steps.
      ASSERT_TRUE(h.time->wait_for_pending(1, c.wait));
      h.time->advance(c.wait);
    }
    // This attempt's own failure, not the last one's of the same text.
    eventually([&] { return h.count_log("] retrying in ") != retries; });
    ASSERT_TRUE(h.wait_retrying(id, c.error, backoff));
  }
  h.stop(id);
  ASSERT_TRUE(h.wait_log("] stopped"));
}

TEST(SignerSession, IgnoresTextAndAnswersTheNextRequest) {
  Harness h;
  auto node = paired_node();
  node->set_misbehaviour(Misbehaviour::TextWhileServing);
  const std::string id = node->node_id_hex();
  ASSERT_TRUE(h.start(id, node->url()));
  ASSERT_TRUE(node->wait_accepted(1));
  EXPECT_TRUE(std::holds_alternative<response::Keys>(ask(*node, request::GetChannelPublicKeys{1})));
  // Text from the node while serving is skipped, not treated as an error: the request was answered
  // and the link is still up.
  EXPECT_EQ(h.status(id).state, "connected");
  // A node closing right after a request ends the link cleanly.
  node->set_misbehaviour(Misbehaviour::CloseMidJob);
  node->send_request(body_of(request::GetChannelPublicKeys{2}));
  // A close in the middle of a job is reported like any other clean close, with the shortest wait.
  ASSERT_TRUE(h.wait_retrying(id, "the node closed the link", 1));
  h.stop(id);
}

TEST(SignerSession, SignerNotExpectedByTheNodeIsNotServed) {
  Harness h;
  StoreNode node;
  // Uses the node directly, because paired_node would register the signer's real key. The node
  // behaves normally here, and it is only the key that does not match.
  node.expect_signer_key(Bytes(1953, 1));
  const std::string id = node.node_id_hex();
  ASSERT_TRUE(h.start(id, node.url()));
  ASSERT_TRUE(h.wait_retrying(id, "the node refused the signer", 1));
  ASSERT_FALSE(node.auth_failures().empty());
  // The node records the precise reason, while the signer's status shows just the general refusal.
  EXPECT_EQ(node.auth_failures().front(), "not the expected signer");
  h.stop(id);
}

TEST(SignerSession, TlsTrustsOnlyTheConfiguredRootsAndChecksTheHostName) {
  TempDir certs_dir;
  auto certs = corvane::storenode::make_test_certificates(certs_dir.path);
  ASSERT_TRUE(certs) << certs.error();
  StoreNodeOptions options;
  options.tls = *certs;
  auto node = paired_node(options);
  const std::string id = node->node_id_hex();
  const std::string empty_file = (certs_dir.path / "none.pem").string();
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // signer reads the file.
  std::ofstream(empty_file) << "not a certificate\n";

  struct Case {
    std::string cert_file;
    std::string url;
    std::string expect;  // a state, or the start of the retrying error
  };
  // The first two rows trust the same root and reach the same node. They differ in the host of the
  // URL, so the second can only fail on the name check. A file without a certificate and a file
  // that does not exist must give the same error.
  const Case cases[] = {
      {certs->ca.string(), node->url(), "connected"},
      {certs->ca.string(), "wss://127.0.0.1:" + std::to_string(node->port()) + "/signer", "cannot reach the node: "},
      {empty_file, node->url(), "cannot reach the node: no trusted root certificates found"},
      {certs->cert.string() + ".missing", node->url(), "cannot reach the node: no trusted root certificates found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " trusting " + c.cert_file);
    // The certificate variables belong to the whole process, so they are set before the signer
    // starts. SSL_CERT_DIR is cleared to keep a directory from the environment from adding roots,
    // and SSL_CERT_FILE is removed after the loop for the tests that follow.
    Harness h;
    ::setenv("SSL_CERT_FILE", c.cert_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    ASSERT_TRUE(h.start(id, c.url));
    if (c.expect == "connected") {
      ASSERT_TRUE(h.wait_state(id, "connected"));
      // The signer counts as connected once it reads the acceptance; the node
      // serves the link a moment later.
      ASSERT_TRUE(node->wait_accepted(1));
      EXPECT_TRUE(std::holds_alternative<response::Keys>(ask(*node, request::GetChannelPublicKeys{1})));
    } else {
      // rfind with position 0 tests for a prefix. The first row of the failing ones leaves the
      // rest of the text open, because the details after "cannot reach the node: " are not fixed
      // here.
      ASSERT_TRUE(h.wait_status(
          id, [&](const Status& s) { return s.state == "retrying" && s.error && s.error->rfind(c.expect, 0) == 0; }));
    }
    h.stop(id);
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(SignerSession, LogHidesUrlSecretsAndEscapesControls) {
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  // Carries a password, a query token and a fragment at once. The log must keep the host, port and
  // path, which identify the node, and drop the rest.
  const std::string url = "ws://user:hunter2@127.0.0.1:" + std::to_string(node->port()) + "/signer?token=sekrit#x";
  ASSERT_TRUE(h.start(id, url));
  ASSERT_TRUE(h.wait_state(id, "connected"));
  h.stop(id);
  const std::string log = h.log();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("sekrit"), std::string::npos);
  EXPECT_NE(log.find("start requested (ws://127.0.0.1:" + std::to_string(node->port()) + "/signer"), std::string::npos);
  // A control character in the text cannot forge a line.
  append_signer_log(h.dir.path, "[x] a\nforged line\x1b");
  EXPECT_NE(h.log().find("[x] a\\x0aforged line\\x1b\n"), std::string::npos);
}

TEST(SignerUrlParse, CheckedAndConnectedHostAreTheSame) {
  struct Case {
    std::string url;
    bool allowed;
    std::string host, port, target, error;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/signer?x=1#f", true, "127.0.0.1", "9000", "/signer?x=1", ""},
      {"ws://localhost", true, "localhost", "80", "/", ""},
      {"ws://localhost@evil.example/", false, "evil.example", "80", "/", ""},
      {"ws://evil.example@localhost:81?q", true, "localhost", "81", "/?q", ""},
      {"ws://localhost.evil.example/", false, "localhost.evil.example", "80", "/", ""},
      {"wss://node.example", true, "node.example", "443", "/", ""},
      {"wss://[::1]:8443/s", true, "::1", "8443", "/s", ""},
      {"wss://", true, "", "443", "/", "the URL names no host"},
      {"wss://node.example:99999/", true, "node.example", "", "/", "bad port in the URL"},
      {"WSS://node.example", false, "", "", "", "the URL is not ws:// or wss://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const SignerUrl u = parse_signer_url(c.url);
    EXPECT_EQ(signer_url_allowed(u), c.allowed);
    // Both overloads must agree, whether the caller passes the parsed URL or its text.
    EXPECT_EQ(signer_url_allowed(c.url), c.allowed);
    EXPECT_EQ(u.error, c.error);
    // With an error, the other parts are not compared, so the host, port and target in those rows
    // carry no promise.
    if (c.error.empty()) {
      EXPECT_EQ(u.host, c.host);
      EXPECT_EQ(u.port, c.port);
      EXPECT_EQ(u.target, c.target);
    }
  }
  EXPECT_EQ(redact_url("wss://a:b@node.example:1/p?k=v#f"),
            "wss://node.example:1/p (user information, query and fragment left out)");
  EXPECT_EQ(redact_url("wss://node.example/p"), "wss://node.example/p");
}

TEST(SignerSession, CappedWorkStillAnswersEveryRequest) {
  // One job at a time and a queue of one frame: reading pauses and resumes
  // as replies leave, and nothing is lost or stuck.
  Harness h;
  // Set before the start, so that the session runs under these limits from its first request.
  h.env.services->limits.max_jobs = 1;
  h.env.services->limits.max_queued_bytes = 1;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  ASSERT_TRUE(h.start(id, node->url()));
  ASSERT_TRUE(node->wait_accepted(1));
  std::vector<std::uint64_t> ids;
  // All six requests go out before any reply is read, which makes them pile up against the limits.
  for (std::uint32_t c = 0; c < 6; ++c) ids.push_back(node->send_request(body_of(request::GetChannelPublicKeys{c})));
  // Replies are looked up by request id, so the order in which they arrive does not matter.
  for (auto request_id : ids) {
    auto reply = node->wait_reply(request_id);
    ASSERT_TRUE(reply) << request_id;
    EXPECT_TRUE(std::holds_alternative<response::Keys>(*decode_response(*reply)));
  }
  EXPECT_EQ(h.status(id).state, "connected");
  h.stop(id);
}

// A hostile node drains the wallet in small spends, each within the native
// allowance: the allowance is spent after 300 of them, for 24 hours, and a
// restart of the signer does not give it back.
TEST(SignerSession, SmallSpendsCannotDrainTheWallet) {
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  ASSERT_TRUE(h.start(id, node->url()));
  ASSERT_TRUE(node->wait_accepted(1));
  // 300 spends come to 9,999,900, which leaves 100. The next one would reach 10,033,233, and the
  // 33,233 in the refusal is the part above the allowance, not the amount of the spend.
  constexpr std::uint64_t kSmall = 33'333;  // 300 of them fit in 10,000,000
  for (std::uint32_t i = 0; i < 300; ++i)
    ASSERT_TRUE(std::holds_alternative<response::KeySignatures>(ask(*node, spend_away(i, kSmall)))) << i;
  const SignerResponse spent = SignerResponse(
      rejected("policy-onchain-spend-unapproved",
               "33233 of CRVN would leave our addresses without approval: 9999900 of the allowance of 10000000 for "
               "24 hours is spent"));
  EXPECT_EQ(ask(*node, spend_away(300, kSmall)), spent);

  h.stop(id);
  ASSERT_TRUE(h.wait_log("] stopped"));
  ASSERT_TRUE(h.start(id, node->url()));
  // The node counts accepted links over its whole life, so the second session is number 2.
  ASSERT_TRUE(node->wait_accepted(2));
  EXPECT_EQ(ask(*node, spend_away(301, kSmall)), spent);

  // The first spends were made in the same 15-minute slot; a day later the
  // allowance is back.
  h.unix_now = kNow + kAllowanceWindowSecs;
  EXPECT_TRUE(std::holds_alternative<response::KeySignatures>(ask(*node, spend_away(302, kSmall))));
  h.stop(id);
}

// A hostile node opens channel after channel, which needs no approval: the
// signer stops at its cap with a named rule, and every one of them was
// backed up.
// Records written before the channel cap may be too large for a backup:
// the status says so from the start, before the node asks for anything.
TEST(SignerSession, RecordsTooLargeForABackupShowInTheStatusAtOnce) {
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  {
    // The signer is opened directly here, without the start command, so the test creates the
    // folder itself.
    std::filesystem::create_directories(h.records(id).parent_path());
    auto signer = Signer::open(h.seed, h.records(id), ValidatorConfig{});
    ASSERT_TRUE(signer) << signer.error();
    {
      // The inner block releases the validator's lock before the records are saved. The outer
      // block then destroys the signer, so the session started afterwards can open the same
      // records.
      auto locked = (*signer)->validator().lock();
      // Fills the map directly, which goes around the check that would stop at the cap, with three
      // times as many channels of the largest size.
      for (std::uint32_t c = 0; c < 3 * kMaxChannels; ++c) locked.state().channels.emplace(c, largest_channel_record());
    }
    (*signer)->records_dirty() = true;
    ASSERT_TRUE(save_records(**signer));
  }
  ASSERT_TRUE(h.start(id, node->url()));
  // Read once, without polling: the warning has to be in place by the time the start command has
  // answered.
  const auto shown = h.status(id).backup_error;
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("saved but not backed up"), std::string::npos) << *shown;
  EXPECT_EQ(node->backups().size(), 0u);
  h.stop(id);
}

TEST(SignerSession, ChannelsStopAtTheCapWithEveryOneBackedUp) {
  Harness h;
  auto node = paired_node();
  const std::string id = node->node_id_hex();
  ASSERT_TRUE(h.start(id, node->url()));
  ASSERT_TRUE(node->wait_accepted(1));
  for (std::uint32_t c = 0; c < kMaxChannels; ++c)
    ASSERT_TRUE(std::holds_alternative<response::Signatures>(ask(*node, open_channel(*node, c)))) << c;
  // Channels 0 to 159 are in use, so number 160 is the first that the cap turns away.
  EXPECT_EQ(ask(*node, open_channel(*node, kMaxChannels)),
            SignerResponse(rejected("policy-channel-limit", "the signer holds 160 channels already")));
  // Saves close together may share a backup, and the records opened before
  // the first channel may get one of their own: the count of backups is not
  // fixed, but the last one holds every channel.
  auto last_holds = [&] {
    // One copy of the list supplies both the generation and the sealed bytes, so they belong to
    // the same backup even if another one arrives meanwhile. No backup, or one that does not open,
    // counts as 0 and the polling goes on.
    const auto all = node->backups();
    if (all.empty()) return std::size_t{0};
    auto opened = open_sealed(backup_key_from_seed(h.seed), all.back().generation, all.back().sealed);
    return opened ? decode_records(*opened)->size() : std::size_t{0};
  };
  // The result is not used: if the wait runs out, the comparison after it fails and shows the
  // number actually reached.
  eventually([&] { return last_holds() >= kMaxChannels + 1; });
  EXPECT_EQ(last_holds(), kMaxChannels + 1);  // and "approvals"
  // Even at the cap the records must still fit in a backup, so no error may be showing.
  EXPECT_FALSE(h.status(id).backup_error);
  h.stop(id);
}
