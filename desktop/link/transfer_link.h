// Reads any text the user or the link handler hands over (a tarlume:// link, a bare
// ticket, a pasted command line with "--ticket") into a transfer ticket, or refuses it
// with one of four sentences for the notice line.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/ticket/ticket.h"

namespace tarlume {

inline constexpr std::string_view kLinkCarriesNoTransfer =
    "This Tarlume link does not carry a transfer. Open the file in your browser and choose Open in Tarlume "
    "Desktop.";
inline constexpr std::string_view kLinkNeedsNewerDesktop =
    "This link needs a newer Tarlume Desktop. Update Tarlume Desktop, then open the link again.";
inline constexpr std::string_view kLinkNotATransfer =
    "This is not a Tarlume transfer link, or part of it is missing. Copy the whole link and try again.";
inline constexpr std::string_view kLinkNamesNoServer =
    "This link does not say which server it came from, because the server has no hostname set. Ask the "
    "server's administrator to set one, then open the link again.";

// What wraps a pasted text taken off: white space (Unicode) at both ends, then
// apostrophes and double quotation marks at the start, then at the end.
// Fails: never. Thread: any.
std::string_view unwrap_link_text(std::string_view text);

// The ticket of a link text. White space (Unicode) and quotation marks around it are
// dropped; a text with white space inside is a command line whose word after the first
// "--ticket" (and any "=") is read instead; a "?" or "#" and what follows are cut; a
// "tarlume://" (any ASCII case) must be followed by "ticket/" (any case) and the ticket;
// trailing "/" are dropped. Pure: no state, no input or output.
// Fails: with exactly one of the four sentences above, as the error's whole text and
// without a cause: kLinkCarriesNoTransfer for a tarlume:// link of another kind;
// kLinkNeedsNewerDesktop when Ticket::parse's outermost message names a version;
// kLinkNamesNoServer for a ticket whose host is missing or only blanks;
// kLinkNotATransfer for every other refusal of Ticket::parse. Thread: any.
Result<Ticket> parse_transfer_link(std::string_view text);

}  // namespace tarlume
