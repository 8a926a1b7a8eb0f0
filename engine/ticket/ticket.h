// Reads transfer tickets, the texts a Tarlume Server hands out for one transfer, and
// turns a server's host text into the address and HTTPS origin that callers reach.
//
// Ticket text: an optional "tarlume://" (then any number of "ticket/"), then the
// unpadded base64url of one JSON object with one-letter keys. Parsing is pure: no
// input or output, no name lookup, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// Ticket format versions this program reads.
inline constexpr uint8_t kTicketVersionMax = 2;

// One parsed ticket: a plain value that owns its texts and refers to nothing of the
// text it came from. Fields are named by their keys, in the order writers put them.
struct Ticket {
  uint8_t v = 0;             // format version: 1 or 2
  std::string h;             // server host text for split_server_address; never empty
  uint16_t w = 0;            // HTTPS port of the web API; 0: none given (443 or h's port)
  uint16_t p = 0;            // UDP transfer port; never 0
  std::optional<uint16_t> t; // TCP transfer port; none: no TCP transport (0 is kept)
  std::vector<uint32_t> i;   // lane (connection) ids, one per lane; never empty
  std::string s;             // shared secret: its bytes are the keying material
  std::string d;             // "download" (the server sends) or "upload" (the desktop does)
  std::string n;             // remote path, parts separated by "/"
  uint64_t b = 0;            // size in bytes
  std::string r;             // root folder the remote path lies under; may be empty
  uint64_t x = 0;            // start-by time, Unix seconds; 0: no limit
  uint64_t c = 0;            // files of a set or folder ticket
  uint64_t k = 0;            // resume window in hours; 0: the desktop's default

  // Reads a ticket text, with white space around it allowed. Checked in this order, the
  // first failure being the result:
  // Fails: "this does not look like a transfer ticket" (caused by the base64url
  // failure); "this transfer ticket is not readable" (caused by the JSON failure: a
  // missing key, a wrong type or range, a key twice, anything after the object);
  // "this ticket is version V, and this program understands up to version 2. Update
  // tarlume."; "this transfer ticket names no lanes"; "this transfer ticket names no
  // port"; "this transfer ticket does not say which way the file goes"; and last "this
  // transfer ticket is not readable" caused by "bad server host '<h>'" (a
  // TicketHostFault) when h cannot name a host (host_text_names_a_host). Thread: any.
  static Result<Ticket> parse(std::string_view text);

  // "https://" + host, then ":" + port unless it is 443, from split_server_address(h,
  // w). No path, no trailing "/"; "https://" alone for an empty h.
  // Fails: never. Thread: any.
  std::string origin() const;

  bool operator==(const Ticket&) const = default;
};

// The ticket's JSON fields, by key. Reading through it checks types and ranges only;
// Ticket::parse adds the rest.
void json_fields(json::Fields& f, Ticket& t);

// The text the desktop keeps for a ticket it accepted: the compact JSON object with the
// keys in the order of Ticket's fields, leaving out `w` when it is 0 or 443, `t` when
// absent, `r` when empty and `x`, `c`, `k` when 0; texts beyond ASCII as UTF-8; then
// unpadded base64url, with no "tarlume://". Links that differ only in key order, blanks,
// skipped keys or the values left out give the same text, and Ticket::parse reads it
// back to the same ticket (with `w` 443 as 0, which names the same port).
// Fails: never. Thread: any.
std::string canonical_ticket_text(const Ticket& t);

// The root of Ticket::parse's refusal of a host text that cannot name a server, so that
// callers can tell a ticket without a host from a damaged one. Its text is "bad server
// host '<h>'".
class TicketHostFault final : public Fault {
 public:
  explicit TicketHostFault(std::string host) : host_(std::move(host)) {}
  const std::string& host() const { return host_; }
  std::string text() const override { return "bad server host '" + host_ + "'"; }

 private:
  std::string host_;
};

// Whether a host text can name a server: not empty, and no white space, control byte
// or "/", "\\", "@", "?", "#" (each would end the host in a URL or move the requests,
// which carry the secret, elsewhere). International names and names such as "my_host"
// pass: the resolver and the HTTPS library handle them.
// Fails: never. Thread: any.
bool host_text_names_a_host(std::string_view host);

struct ServerAddress {
  std::string host;  // trimmed; keeps IPv6 brackets when the text had them
  uint16_t port = 0; // 1..65535

  bool operator==(const ServerAddress&) const = default;
};

// Host and port out of a host text ("name", "name:8443", "[::1]", "[::1]:8443", or a
// bare IPv6 address, which has no port). A `given_port` other than 0 and 443 wins over
// a port in the text (which is still cut off the host); otherwise the text's port, else
// 443. The host is not looked up.
// Fails: never. Thread: any.
ServerAddress split_server_address(std::string_view host, uint16_t given_port);

// "https://" + host, then ":" + port unless it is 443: the origin that Ticket::origin
// and LinkTarget::origin give.
// Fails: never. Thread: any.
std::string https_origin(const ServerAddress& address);

}  // namespace tarlume
