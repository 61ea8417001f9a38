/*
 * Turns the frames exchanged between node and signer into bytes and back, and computes the digest
 * both ends sign when a link opens. A frame is a tag followed by its fields in a fixed order, byte
 * strings with their length in front. read_fields and encode_frame spell out the same layouts
 * separately, so a field added, moved or given a new limit in one must change in the other.
 */
#include "signer/frames.hpp"

#include <string>

#include "core/hash.hpp"
#include "limit_error.hpp"

namespace corvane {
namespace {

// The copy lets the frame outlive the message it was read from. The limit goes to the reader, so
// an oversized string is refused before it is copied.
DecodeResult<Bytes> read_owned(Reader& rd, std::uint64_t limit) {
  CORVANE_TRY(ByteView b, rd.read_var_bytes(limit));
  return Bytes(b.begin(), b.end());
}

// CORVANE_TRY leaves at the first field that fails, so a half-filled frame is never returned.
// Bytes left over are for decode_frame to judge.
DecodeResult<LinkFrame> read_fields(Reader& rd, std::uint8_t tag) {
  switch (tag) {
    case 1: {
      frame::Challenge f;
      CORVANE_TRY(f.nonce, rd.read_array32());
      CORVANE_TRY(f.node_key, read_owned(rd, kMaxFrameKeyBytes));
      CORVANE_TRY(f.node_signature, read_owned(rd, kMaxFrameKeyBytes));
      CORVANE_TRY(f.bound_value, rd.read_u32());
      return LinkFrame(std::move(f));
    }
    case 2: {
      frame::AuthReply f;
      CORVANE_TRY(f.signer_key, read_owned(rd, kMaxFrameKeyBytes));
      CORVANE_TRY(f.signer_signature, read_owned(rd, kMaxFrameKeyBytes));
      return LinkFrame(std::move(f));
    }
    case 3: {
      frame::Request f;
      CORVANE_TRY(f.id, rd.read_u64());
      CORVANE_TRY(f.body, read_owned(rd, kMaxFrameBodyBytes));
      return LinkFrame(std::move(f));
    }
    case 4: {
      frame::Reply f;
      CORVANE_TRY(f.id, rd.read_u64());
      CORVANE_TRY(f.body, read_owned(rd, kMaxFrameBodyBytes));
      return LinkFrame(std::move(f));
    }
    case 5: {
      frame::Backup f;
      CORVANE_TRY(f.generation, rd.read_u64());
      CORVANE_TRY(f.sealed, read_owned(rd, kMaxSealedBackupBytes));
      return LinkFrame(std::move(f));
    }
    // Tag 5 carries a backup from the signer and tag 6 brings one back. Their fields are the same,
    // so only the tag tells them apart.
    case 6: {
      frame::RestoreBackup f;
      CORVANE_TRY(f.generation, rd.read_u64());
      CORVANE_TRY(f.sealed, read_owned(rd, kMaxSealedBackupBytes));
      return LinkFrame(std::move(f));
    }
    case 7: {
      frame::ApprovalFrame f;
      CORVANE_TRY(f.id, rd.read_u64());
      CORVANE_TRY(f.approval, read_owned(rd, kMaxApprovalBytes));
      CORVANE_TRY(f.signature, read_owned(rd, kMaxFrameKeyBytes));
      return LinkFrame(std::move(f));
    }
    // An unknown tag is an error and is not skipped; on a served link it ends the connection.
    default:
      return decode_error("unknown signer frame " + std::to_string(tag));
  }
}

// Collects the byte strings of a frame with the limit each must meet, so that
// every kind is checked the same way before anything is written.
struct Field {
  const char* name;
  // Points into the frame being encoded, so a Field must not outlive it.
  const Bytes* bytes;
  std::uint64_t limit;
};

}  // namespace

// A message must be exactly one frame: a Request with one byte after its body is refused, not cut
// short.
DecodeResult<LinkFrame> decode_frame(ByteView message) {
  Reader rd(message);
  CORVANE_TRY(std::uint8_t tag, rd.read_u8());
  CORVANE_TRY(LinkFrame f, read_fields(rd, tag));
  if (!rd.at_end()) return decode_error("trailing bytes in signer frame");
  return f;
}

SignerResult<Bytes> encode_frame(const LinkFrame& f) {
  Bytes out;
  out.reserve(256);
  // The tag is written before the limits are checked, but a refusal drops this local buffer, so no
  // partial frame gets out.
  write_u8(frame_tag(f), out);
  auto check = [](std::initializer_list<Field> fields) -> Expected<void, SignerError> {
    // Stops at the first field over its limit; a size equal to the limit passes. A reply body of
    // 11 bytes against a limit of 10 would give "reply body length 11 exceeds limit 10".
    for (const Field& x : fields)
      if (x.bytes->size() > x.limit) return over_limit(x.name, x.bytes->size(), x.limit);
    return {};
  };
  auto field = [&out](const Bytes& b) { write_var_bytes(b, out); };
  if (const auto* c = std::get_if<frame::Challenge>(&f)) {
    CORVANE_CHECK(check({{"challenge node key length", &c->node_key, kMaxFrameKeyBytes},
                         {"challenge node signature length", &c->node_signature, kMaxFrameKeyBytes}}));
    write_array32(c->nonce, out);
    field(c->node_key);
    field(c->node_signature);
    write_u32(c->bound_value, out);
  } else if (const auto* a = std::get_if<frame::AuthReply>(&f)) {
    CORVANE_CHECK(check({{"auth reply signer key length", &a->signer_key, kMaxFrameKeyBytes},
                         {"auth reply signature length", &a->signer_signature, kMaxFrameKeyBytes}}));
    field(a->signer_key);
    field(a->signer_signature);
  } else if (const auto* rq = std::get_if<frame::Request>(&f)) {
    CORVANE_CHECK(check({{"request body length", &rq->body, kMaxFrameBodyBytes}}));
    write_u64(rq->id, out);
    field(rq->body);
  } else if (const auto* rp = std::get_if<frame::Reply>(&f)) {
    CORVANE_CHECK(check({{"reply body length", &rp->body, kMaxFrameBodyBytes}}));
    write_u64(rp->id, out);
    field(rp->body);
  } else if (const auto* b = std::get_if<frame::Backup>(&f)) {
    CORVANE_CHECK(check({{"sealed backup length", &b->sealed, kMaxSealedBackupBytes}}));
    write_u64(b->generation, out);
    field(b->sealed);
  } else if (const auto* r = std::get_if<frame::RestoreBackup>(&f)) {
    CORVANE_CHECK(check({{"sealed backup length", &r->sealed, kMaxSealedBackupBytes}}));
    write_u64(r->generation, out);
    field(r->sealed);
  } else {
    // ApprovalFrame is the one kind left. A new kind without its own branch would make std::get
    // throw here.
    const auto& ap = std::get<frame::ApprovalFrame>(f);
    CORVANE_CHECK(check({{"approval length", &ap.approval, kMaxApprovalBytes},
                         {"approval signature length", &ap.signature, kMaxFrameKeyBytes}}));
    write_u64(ap.id, out);
    field(ap.approval);
    field(ap.signature);
  }
  return out;
}

// The nonce ties a signature to one challenge and node_id ties it to one node. Every part has a
// fixed width, so the joined bytes need no lengths to be unambiguous.
Array32 auth_transcript(const Array32& nonce, const Array32& node_id, std::uint32_t bound_value) {
  static constexpr char kDomain[] = "MSZM-JVXQQX-e5";
  // sizeof counts the terminating zero, which is not hashed; the assertion holds the literal to
  // the 14 bytes written below.
  static_assert(sizeof kDomain - 1 == 14);
  Bytes msg;
  // 14 + 32 + 32 + 4 = 82 bytes, the whole message in one allocation.
  msg.reserve(82);
  write_raw(ByteView(reinterpret_cast<const std::uint8_t*>(kDomain), 14), msg);
  write_array32(nonce, msg);
  write_array32(node_id, msg);
  write_u32(bound_value, msg);
  return tagged_hash("altkrmh/gcowjb/qveo", msg);
}

}  // namespace corvane
