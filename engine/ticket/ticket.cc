/*
 * Decodes ticket texts into checked Ticket values, writes them back in one canonical form, and
 * derives the server's address. Ticket::parse strips the link prefix, decodes base64url, reads the
 * JSON through json_fields and then applies the checks that types alone cannot express. Origins
 * take a separate path: split_server_address settles host and port, and https_origin joins them.
 * Nothing here keeps state between calls.
 */
#include "engine/ticket/ticket.h"

#include "base/base64url.h"
#include "base/unicode_space.h"

namespace tarlume {
namespace {

constexpr std::string_view kLinkPrefix = "tarlume://";
constexpr std::string_view kTicketPath = "ticket/";
constexpr uint16_t kHttpsPort = 443;

// One or more ASCII digits worth 1 to 65535; leading zeros allowed.
std::optional<uint16_t> port_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and a long digit run cannot wrap
    // into a valid port. "00443" still gives 443.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

bool host_text_names_a_host(std::string_view host) {
  if (host.empty()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could be negative as char, pass the <= 0x20 test and
    // get every international name refused.
    const auto b = static_cast<uint8_t>(host[i]);
    // Control bytes and the URL's own delimiters would end the host or move the
    // requests (and the secret they carry) somewhere else.
    if (b <= 0x20 || b == 0x7f || b == '/' || b == '\\' || b == '@' || b == '?' || b == '#') return false;
    // Asked at each offset, so white space inside the name is caught as well as at its ends.
    if (leading_unicode_space(host.substr(i)) != 0) return false;
  }
  return true;
}

void json_fields(json::Fields& f, Ticket& t) {
  f.name("Ticket");
  f.required("v", t.v);
  // Not required here although a ticket needs it: a missing host stays empty and reaches the host
  // check in Ticket::parse, whose TicketHostFault callers can recognise.
  f.defaulted("h", t.h);
  f.defaulted("w", t.w, uint16_t{0});
  f.required("p", t.p);
  f.optional("t", t.t);
  f.required("i", t.i);
  f.required("s", t.s);
  f.required("d", t.d);
  f.defaulted("n", t.n);
  f.defaulted("b", t.b, uint64_t{0});
  f.defaulted("r", t.r);
  f.defaulted("x", t.x, uint64_t{0});
  f.defaulted("c", t.c, uint64_t{0});
  f.defaulted("k", t.k, uint64_t{0});
}

Result<Ticket> Ticket::parse(std::string_view text) {
  text = trim_unicode_space(text);
  // "ticket/" is dropped only behind the scheme. Without the scheme its "/" stays in the text, and
  // that is no base64url character.
  if (text.starts_with(kLinkPrefix)) {
    text.remove_prefix(kLinkPrefix.size());
    while (text.starts_with(kTicketPath)) text.remove_prefix(kTicketPath.size());
  }

  Result<std::vector<uint8_t>> bytes = base64url_decode(text);
  if (!bytes.ok()) return std::move(bytes).error().context("this does not look like a transfer ticket");

  const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  Ticket ticket;
  // The lambda gives TL_TRY somewhere to return to, so that a failure of the probe and one of the
  // reader both get the context added below.
  Status read = [&]() -> Status {
    // The record reader also takes the fields as an array; a ticket is an object only.
    json::Parser probe(json);
    TL_TRY(probe.begin_map("struct Ticket"));
    return json::read(json, ticket);
  }();
  if (!read.ok()) return std::move(read).error().context("this transfer ticket is not readable");

  // Comes before the checks on content, so a newer ticket that still reads as JSON gets the advice
  // to update and not a complaint about its fields.
  if (ticket.v < 1 || ticket.v > kTicketVersionMax) {
    return Error::msg("this ticket is version " + std::to_string(ticket.v) +
                      ", and this program understands up to version " +
                      std::to_string(kTicketVersionMax) + ". Update tarlume.");
  }
  if (ticket.i.empty()) return Error::msg("this transfer ticket names no lanes");
  if (ticket.p == 0) return Error::msg("this transfer ticket names no port");
  if (ticket.d != "upload" && ticket.d != "download")
    return Error::msg("this transfer ticket does not say which way the file goes");
  // Last on purpose: a TicketHostFault then means that everything else about the ticket was
  // accepted.
  if (!host_text_names_a_host(ticket.h)) {
    return Error::make<TicketHostFault>(ticket.h).context("this transfer ticket is not readable");
  }
  return ticket;
}

std::string canonical_ticket_text(const Ticket& t) {
  std::string text;
  json::Writer w(text);
  // The order of these calls is the order of the keys in the text, so changing it changes the text
  // of every ticket.
  w.begin_object().field("v", t.v).field("h", t.h);
  if (t.w != 0 && t.w != kHttpsPort) w.field("w", t.w);
  w.field("p", t.p);
  // Tests presence, not value: a port of 0 is written, which keeps it distinct from an absent one.
  if (t.t) w.field("t", *t.t);
  w.field("i", t.i).field("s", t.s).field("d", t.d).field("n", t.n).field("b", t.b);
  if (!t.r.empty()) w.field("r", t.r);
  if (t.x != 0) w.field("x", t.x);
  if (t.c != 0) w.field("c", t.c);
  if (t.k != 0) w.field("k", t.k);
  w.end_object();
  return base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string Ticket::origin() const { return https_origin(split_server_address(h, w)); }

ServerAddress split_server_address(std::string_view host, uint16_t given_port) {
  const std::string_view text = trim_unicode_space(host);
  std::string_view name = text;
  std::optional<uint16_t> text_port;
  if (text.starts_with('[')) {
    // "[addr]:port" only; "[addr]", an unclosed bracket or anything after "]" other
    // than a port leave the whole text as the host.
    const size_t close = text.find(']');
    if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') {
      // A port that port_text refuses, as in "[::1]:0", leaves the whole text as the host.
      // "[::1]:8443" splits into "[::1]" and 8443.
      if (const std::optional<uint16_t> port = port_text(text.substr(close + 2))) {
        name = text.substr(0, close + 1);
        text_port = port;
      }
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // A bare IPv6 address has several colons and no port.
    const std::string_view before = text.substr(0, colon);
    const std::optional<uint16_t> port = port_text(text.substr(colon + 1));
    // "::1" fails as another colon stands before the last one, ":8443" as nothing does, and
    // "name:99999" for its port; each stays whole as the host.
    if (!before.empty() && before.find(':') == std::string_view::npos && port) {
      name = before;
      text_port = port;
    }
  }
  uint16_t port = kHttpsPort;
  // 443 counts as not given, so that a port in the text can still win. "name:8443" gives 9000 with
  // a given port of 9000, but 8443 with 0 or 443.
  if (given_port != 0 && given_port != kHttpsPort) {
    port = given_port;
  } else if (text_port) {
    port = *text_port;
  }
  return ServerAddress{std::string(name), port};
}

std::string https_origin(const ServerAddress& address) {
  // Appended, not "literal" + string: g++ 12 then warns of an overlap in a Release build.
  std::string out = "https://";
  out += address.host;
  if (address.port != kHttpsPort) {
    out += ':';
    out += std::to_string(address.port);
  }
  return out;
}

}  // namespace tarlume
