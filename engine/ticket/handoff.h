// Reads hand-off envelopes: the JSON payload of server links that hand the user over to
// another flow (pairing a synced folder, sending to a receive page) instead of carrying
// a transfer. They are wrapped in a link exactly as tickets are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// An envelope's `i`. Its readers disagree on the type (lane ids, or a text) and nothing
// here reads it, so either form is taken as long as it is one of them.
struct HandoffIds {
  std::variant<std::vector<uint32_t>, std::string> value;

  bool operator==(const HandoffIds&) const = default;
};
void json_write(json::Writer& w, const HandoffIds& ids);

// One envelope as read; only the JSON types are checked. Fields are named by their keys.
struct HandoffEnvelope {
  uint8_t v = 0;   // kind and version: 3 a receive link, 4 a pairing link
  std::string h;   // server host text, as a ticket's h
  uint16_t w = 0;  // HTTPS port of the server; 0: 443
  std::string q;   // the link's code, presented to the server
  uint16_t p = 0;  // required with this type; not used
  HandoffIds i;    // required; not used
  std::string s;   // required; not used
  std::string d;   // purpose: "receive" or "sync"

  // Reads the decoded JSON bytes of an envelope (one object, white space around it).
  // Version, purpose, host and code are the caller's to check.
  // Fails: the JSON failure (a missing key, a wrong type or range, a key twice,
  // anything after the object). Thread: any.
  static Result<HandoffEnvelope> parse(std::span<const uint8_t> json);

  bool operator==(const HandoffEnvelope&) const = default;
};

void json_fields(json::Fields& f, HandoffEnvelope& e);

// Where an accepted envelope sends the desktop.
struct LinkTarget {
  std::string host;    // the envelope's h, unchanged
  std::string code;    // the envelope's q
  uint16_t port = 443; // the envelope's w, or 443 when it is 0

  // The origin of split_server_address(host, port): a port inside the host text takes
  // effect when `port` is 443.
  // Fails: never. Thread: any.
  std::string origin() const;
};

}  // namespace tarlume

namespace tarlume::json {

template <>
struct Decode<HandoffIds> {
  static Status text(Parser& p, HandoffIds& out);
  static Status value(const Value& v, HandoffIds& out);
};

}  // namespace tarlume::json
