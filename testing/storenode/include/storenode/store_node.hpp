#pragma once
// A store node for tests: the server side of the signer link, plain or TLS,
// on 127.0.0.1. It challenges the signer with its own key, checks the
// AuthReply against the key it was told to expect, accepts with the last
// backup it holds, and then sends requests and approvals for the test and
// collects replies and backups. It can misbehave on command.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::storenode {

enum class Misbehaviour {
  None,
  SilentBeforeChallenge,  // connects and never sends anything
  PingBeforeChallenge,
  TextChallenge,
  UnknownTagChallenge,  // a binary first message that is no frame
  ForeignNodeKey,       // a valid challenge, signed by a key that is not the paired node's
  BadChallengeSignature,
  RefuseSigner,     // closes right after the AuthReply
  NeverAccept,      // answers nothing after the AuthReply
  SecondChallenge,  // a Challenge once serving
  UnknownTagWhileServing,
  OversizeRequestBody,  // a Request whose length field is past the limit
  TextWhileServing,     // ignored by the signer
  CloseMidJob,          // the next request is followed at once by a close
  SilentWhileServing,   // stops answering pings (the connection stays open)
};

struct Backup {
  std::uint64_t generation = 0;
  Bytes sealed;
};

struct Certificates {
  std::filesystem::path ca, cert, key;
};
// A test CA and a server certificate for "localhost" signed by it, made
// with the openssl command in `dir`.
Expected<Certificates, std::string> make_test_certificates(const std::filesystem::path& dir);

struct StoreNodeOptions {
  std::optional<Certificates> tls;
  Bytes node_seed = Bytes(32, 0x42);
};

class StoreNode {
 public:
  explicit StoreNode(StoreNodeOptions options = {});
  ~StoreNode();
  StoreNode(const StoreNode&) = delete;
  StoreNode& operator=(const StoreNode&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:{port}/signer, or wss://localhost:{port}/signer.
  std::string url() const;
  std::string node_id_hex() const;

  // The AuthReply must carry this key (wire form) and sign the transcript
  // with it; otherwise the node closes.
  void expect_signer_key(Bytes wire);
  void set_misbehaviour(Misbehaviour m);
  // Sent as the acceptance instead of the last backup received.
  void set_restore(std::optional<Backup> backup);
  void set_bound_value(std::uint32_t value);

  // Waits until this many signers have been accepted in all.
  bool wait_accepted(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20));
  std::size_t accepted() const;
  // AuthReplies that verified, accepted or not.
  std::size_t verified() const;
  std::size_t connections() const;
  // Why AuthReplies were refused.
  std::vector<std::string> auth_failures() const;

  // Sends a Request on the serving link and waits for its Reply body.
  Expected<Bytes, std::string> request(ByteView body, std::chrono::seconds limit = std::chrono::seconds(20));
  // Sends a Request without waiting; the reply is collected under its id.
  std::uint64_t send_request(ByteView body);
  Expected<Bytes, std::string> wait_reply(std::uint64_t id, std::chrono::seconds limit = std::chrono::seconds(20));
  Expected<Bytes, std::string> approval(ByteView approval, ByteView signature,
                                        std::chrono::seconds limit = std::chrono::seconds(20));
  // Ends the serving link with a close frame.
  void close_link();
  std::vector<Backup> backups() const;
  bool wait_backups(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::storenode
