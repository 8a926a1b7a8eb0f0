#include "desktop/link/transfer_link.h"

#include <string>

#include "base/unicode_case.h"
#include "base/unicode_space.h"

namespace tarlume {
namespace {

constexpr std::string_view kScheme = "tarlume://";
constexpr std::string_view kTicketPath = "ticket/";
constexpr std::string_view kTicketSwitch = "--ticket";

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Where the first white-space character of `text` begins; npos when there is none.
// Continuation bytes never begin a character, so a byte walk finds only whole ones.
size_t find_unicode_space(std::string_view text) {
  for (size_t k = 0; k < text.size(); ++k) {
    if (leading_unicode_space(text.substr(k)) != 0) return k;
  }
  return std::string_view::npos;
}

// The word after the first "--ticket" of a pasted command line: "=" signs, then white
// space, are skipped; empty when nothing follows.
std::string_view ticket_switch_word(std::string_view rest) {
  while (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
  while (const size_t n = leading_unicode_space(rest)) rest.remove_prefix(n);
  return rest.substr(0, find_unicode_space(rest));
}

void drop_trailing_slashes(std::string_view& text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
}

}  // namespace

std::string_view unwrap_link_text(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

Result<Ticket> parse_transfer_link(std::string_view text) {
  text = unwrap_link_text(text);
  if (find_unicode_space(text) != std::string_view::npos) {
    // A pasted command line; without "--ticket" the text goes on whole and fails below.
    if (const size_t at = text.find(kTicketSwitch); at != std::string_view::npos) {
      text = unwrap_link_text(ticket_switch_word(text.substr(at + kTicketSwitch.size())));
    }
  }
  text = text.substr(0, text.find_first_of("?#"));

  std::string_view ticket_text;
  if (starts_with_ascii_nocase(text, kScheme)) {
    std::string_view rest = text.substr(kScheme.size());
    drop_trailing_slashes(rest);
    if (rest.size() <= kTicketPath.size() || !starts_with_ascii_nocase(rest, kTicketPath)) {
      return Error::msg(std::string(kLinkCarriesNoTransfer));
    }
    ticket_text = rest.substr(kTicketPath.size());
  } else {
    drop_trailing_slashes(text);
    ticket_text = text;
  }

  Result<Ticket> ticket = Ticket::parse(ticket_text);
  if (ticket.ok()) return ticket;
  const Error& failure = ticket.error();
  // The outermost message only: a cause may quote the ticket's own texts (a host such
  // as "version@x"), and only the version refusal says "version" of itself.
  const std::string outer = failure.phrases().empty() ? failure.root_text() : failure.phrases().front();
  if (outer.find("version") != std::string::npos) return Error::msg(std::string(kLinkNeedsNewerDesktop));
  // Ticket::parse refuses an empty host along with the damaged ones.
  if (const TicketHostFault* host = failure.find<TicketHostFault>(); host && trim_unicode_space(host->host()).empty()) {
    return Error::msg(std::string(kLinkNamesNoServer));
  }
  return Error::msg(std::string(kLinkNotATransfer));
}

}  // namespace tarlume
