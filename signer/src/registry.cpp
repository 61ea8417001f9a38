#include "signer/registry.hpp"

#include "signer/signer.hpp"

namespace corvane::signer {
namespace {

// The error text as a JSON string: quote and backslash escaped, the short
// escapes for \b \t \n \f \r, \u00xx for other controls, the rest unchanged.
std::string json_string(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string stopped_status_view() { return R"({"state":"stopped","error":null,"retry_in_secs":null})"; }

std::string signer_status_view(const SignerStatus& status, const std::optional<std::string>& backup_error) {
  struct V {
    std::string operator()(const StatusConnecting&) const {
      return R"({"state":"connecting","error":null,"retry_in_secs":null})";
    }
    std::string operator()(const StatusConnected&) const {
      return R"({"state":"connected","error":null,"retry_in_secs":null})";
    }
    std::string operator()(const StatusRetrying& r) const {
      return R"({"state":"retrying","error":)" + json_string(r.error) + R"(,"retry_in_secs":)" +
             std::to_string(r.retry_in_secs) + "}";
    }
    std::string operator()(const StatusStopped&) const { return stopped_status_view(); }
  };
  std::string view = std::visit(V{}, status);
  if (backup_error) {
    view.pop_back();
    view += R"(,"backup_error":)" + json_string(*backup_error) + "}";
  }
  return view;
}

std::string Signers::status(const std::string& node_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(node_id);
  if (it == sessions_.end()) return stopped_status_view();
  const auto& backup = it->second.backup;
  return signer_status_view(it->second.status.borrow(), backup ? backup->problem() : std::nullopt);
}

void Signers::stop(const std::string& node_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(node_id);
  if (it == sessions_.end()) return;
  it->second.stop.send(true);  // nothing is sent once the session has let go of its flag
  sessions_.erase(it);
}

void Signers::replace(const std::string& node_id, SessionHandle handle) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(node_id);
  if (it != sessions_.end()) {
    it->second.stop.send(true);
    sessions_.erase(it);
  }
  sessions_.emplace(node_id, std::move(handle));
}

std::size_t Signers::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace corvane::signer
