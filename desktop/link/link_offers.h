// Makes the offer of a transfer link: the card that waits for Start, or the reason why
// no card appears (the link was opened already, or its transfer runs or waits); with
// the readers of the link's "resume=1" and "again=" query parts.
//
//   parse, canonical text, view ─ lock: peek (seen? continued job's paths) ─ unlock
//   ─ measure those paths ─ lock: seen, running/queued, continued job again, replace
//   same-place offers, new id, destination, append, clear notice ─ unlock
//
// The walk of a continued job's chosen paths runs without the lock, so that runners
// and commands are not held by a large folder; under the lock the continued job is
// found again, and only when its chosen paths changed meanwhile are they measured there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/jobs/app_state.h"

namespace tarlume {

// The sentences of a link for a transfer that a job already copies or queues.
// {fileName} is the new ticket's file name.
std::string already_copied_sentence(std::string_view file_name);
std::string already_queued_sentence(std::string_view file_name);

// The offer of a link text as received: the new offer's id and whether it starts at
// once (it continues a job that waits for a new link); nothing when the link's ticket
// was already opened in this run, unless the job of its place is now paused or
// stopped and no offer of that link is open (then it continues the job); or the
// refusal sentence (parse_transfer_link's four, or the two above) with no offer made; a
// link refused for a running or queued job is not kept as opened, so it is refused
// again, or continues the job once it is paused or stopped. A new offer replaces the transfer-link offers
// of the same place (for a folder upload only those without chosen items) and clears
// the notice; refusals and repeats leave the notice as it is. Does not publish.
// Fails: never (the refusal is the sentence). Thread: any, without the lock.
OfferFromLink offer_from_link(AppState& state, std::string_view link);

// Whether the link's query (after its first "?", before the next "#", split at "&")
// has a part that is exactly "resume=1". Fails: never. Thread: any.
bool link_resuming(std::string_view link);

// The checked "again=" address of a tarlume:// link: the first query part beginning
// "again=", percent- and "+"-decoded, kept only when it is UTF-8, starts with
// "https://", has a host of ASCII letters, digits and "-.:[]", holds no control or
// white-space character and is at most 4096 bytes. None otherwise.
// Fails: never. Thread: any.
std::optional<std::string> link_again(std::string_view link);

}  // namespace tarlume
