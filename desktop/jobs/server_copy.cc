/*
 * Compares a local file with the copy the server holds for an offer, and turns the result into the
 * offer's next state. check_server_copy waits for the server's checksum, hashes the local file,
 * then either hands the offer to offer_to_job or leaves it with a word that says how the
 * comparison ended; fetch_server_copy_info only fills in remote size and time. Both work without
 * the state lock during network and disk work, so each finds its offer again through
 * find_compared_offer before writing, and drops its result if the offer has moved on.
 */
#include "desktop/jobs/server_copy.h"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/path_text.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/jobs/ticket_notices.h"
#include "engine/ticket/ticket.h"
#include "receive/files/ticket_server_file.h"
#include "version/server_client.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kServerReadingText = "Reading the server's copy to compare: ";
constexpr std::string_view kLocalReadingText = "Reading your copy to compare: ";

// The offer a thread works for: this id, this word, a destination that still gives the
// compared path. Holding the lock.
LinkOffer* find_compared_offer(AppState& state, uint64_t offer_id, OfferCompare word, const fs::path& compared) {
  for (LinkOffer& offer : state.offers) {
    if (offer.id != offer_id || offer.compare != word || !offer.local) continue;
    const fs::path path = *offer.local / offer.ticket.file_name;
    // The destination may change while a thread works; the path is rebuilt from the offer so that
    // an answer about the old file is not written to the new one.
    if (same_path(path.native(), compared.native())) return &offer;
  }
  return nullptr;
}

// Follows links, and gives none for a folder, another kind of file or a failed status read.
std::optional<uint64_t> copy_file_bytes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// What the server holds, with `ask` (want_checksum, or the wait with progress) once
// the ticket, the local size and the client are had; none on any failure, or when the
// server has no copy.
template <class Ask>
std::optional<RemoteFile> ask_server(const std::string& ticket_text, const fs::path& compared, Ask&& ask) {
  Result<Ticket> ticket = Ticket::parse(ticket_text);
  if (!ticket) return std::nullopt;
  const std::optional<uint64_t> size = copy_file_bytes(compared);
  if (!size) return std::nullopt;
  Result<ServerClient> client = make_server_client(ticket->origin());
  if (!client) return std::nullopt;
  Result<std::optional<RemoteFile>> answer = ask(*client, *ticket, *size);
  if (!answer) return std::nullopt;
  return std::move(answer).value();
}

void post_copy_outcome(AppState& state, const std::string& ticket_text, std::string_view word) {
  report_job_outcome(state, ticket_text, word, 0);
}

// Joins the lead and a whole percentage: 42 of 100 bytes ends the text in "42%".
std::string copy_progress_text(std::string_view lead, uint64_t done, uint64_t total) {
  return std::string(lead) + std::to_string(compare_percent(done, total)) + "%";
}

}  // namespace

// Rounds down, so 1 of 3 gives 33, and an empty total counts as complete, which also avoids a
// division by zero. A product too large for 64 bits is held at the largest value rather than
// wrapping round.
uint64_t compare_percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  uint64_t product = 0;
  if (__builtin_mul_overflow(done, uint64_t{100}, &product)) product = std::numeric_limits<uint64_t>::max();
  return product / total;
}

// Gives the word for a copy not proved identical. A checksum that was had, an unknown remote size
// or a different size all mean Different, whatever reason the server gave: 90 bytes there against
// 100 here is Different even with "disabled". Only equal sizes without a checksum reach the reason
// words, and a reason not listed becomes Unknown.
OfferCompare server_copy_word(const FileClash& clash, bool had_checksum) {
  if (had_checksum || !clash.remote_bytes || *clash.remote_bytes != clash.local_bytes) return OfferCompare::Different;
  if (!clash.checksum_unavailable) return OfferCompare::Unknown;
  const std::string& reason = *clash.checksum_unavailable;
  if (reason == "disabled") return OfferCompare::Disabled;
  if (reason == "unavailable") return OfferCompare::Unavailable;
  if (reason == "notStored") return OfferCompare::NotStored;
  return OfferCompare::Unknown;
}

// False tells the caller that the offer no longer waits for this comparison, so the work can end.
bool set_offer_progress(AppState& state, uint64_t offer_id, const fs::path& compared, std::string text) {
  {
    const std::lock_guard lock(state.lock);
    LinkOffer* offer = find_compared_offer(state, offer_id, OfferCompare::Checking, compared);
    if (offer == nullptr) return false;
    // Many calls fall within the same whole percent, and these return before publishing: 1000 and
    // 1001 of 100000 bytes both show 1%.
    if (offer->progress == text) return true;
    offer->progress = std::move(text);
  }
  publish_jobs(state);
  return true;
}

bool server_copy_progress(const ServerCopyContext& context, uint64_t done, uint64_t total) {
  return set_offer_progress(context.state, context.offer_id, context.compared,
                            copy_progress_text(kServerReadingText, done, total));
}

bool offer_compare_progress(const ServerCopyContext& context, uint64_t done, uint64_t total) {
  return set_offer_progress(context.state, context.offer_id, context.compared,
                            copy_progress_text(kLocalReadingText, done, total));
}

void check_server_copy(AppState& state, uint64_t offer_id, const std::string& ticket_text, const fs::path& compared,
                       const ServerCopyTools& tools) {
  post_copy_outcome(state, ticket_text, "checking");
  // Holds references to the state and the path, so it must not outlive this call.
  const ServerCopyContext context{state, offer_id, compared};
  std::optional<RemoteFile> answer =
      ask_server(ticket_text, compared, [&](const ServerClient& client, const Ticket& ticket, uint64_t size) {
        return ticket_wait_server_file(
            client, ticket, size, [&](uint64_t done, uint64_t total) { return server_copy_progress(context, done, total); },
            tools.clock);
      });

  bool identical = false;
  // The size is read again because the wait may have been long and the file may have changed. Only
  // when it equals the server's is the local file hashed; if it is now 120 bytes against 100, the
  // hash is skipped and `identical` stays false.
  if (answer && answer->checksum && answer->bytes && tools.checksums && copy_file_bytes(compared) == answer->bytes) {
    ChecksumHooks hooks;
    hooks.progress = [&](uint64_t done, uint64_t total) { return offer_compare_progress(context, done, total); };
    const std::optional<std::string> local = checksum_local_file(*tools.checksums, compared, hooks);
    identical = local && *local == *answer->checksum;
  }

  std::optional<LinkOffer> copy;
  {
    const std::lock_guard lock(state.lock);
    // Looks for the offer still in Checking; if its word or destination changed meanwhile, the
    // thread leaves without touching it.
    LinkOffer* offer = find_compared_offer(state, offer_id, OfferCompare::Checking, compared);
    if (offer == nullptr) return;
    offer->progress.reset();
    if (identical) {
      offer->identical = true;
      copy = *offer;
    } else {
      FileClash& clash = offer->clash ? *offer->clash : offer->clash.emplace();
      if (answer) {
        // When the answer carries no size, the size in the offer's ticket stands in for it.
        clash.remote_bytes = answer->bytes ? answer->bytes : std::optional<uint64_t>(offer->ticket.size);
        clash.remote_modified = answer->modified_at;
        clash.checksum_unavailable = answer->checksum_unavailable;
      }
      // Without an answer, the clash keeps the remote details it had before, and the word is
      // chosen from those.
      offer->compare = server_copy_word(clash, answer && answer->checksum);
      // An offer already marked as starting goes on to become a job even though the copies were
      // not proved identical.
      if (offer->starting) copy = *offer;
    }
  }
  if (copy) {
    // Works on a copy, after the lock is released. A sentence it returns is stored as the notice,
    // for which the lock is taken again.
    if (std::optional<std::string> sentence = offer_to_job(state, std::move(*copy))) {
      const std::lock_guard lock(state.lock);
      state.notice = std::move(sentence);
    }
  } else {
    post_copy_outcome(state, ticket_text, "waiting");
  }
  publish_jobs(state);
}

// Fills in details for an offer whose word is Ask, without a checksum and without changing that
// word. On a failed ask the offer stays as it was and nothing is published.
void fetch_server_copy_info(AppState& state, uint64_t offer_id, const std::string& ticket_text,
                            const fs::path& compared) {
  post_copy_outcome(state, ticket_text, "waiting");
  const std::optional<RemoteFile> answer =
      ask_server(ticket_text, compared, [](const ServerClient& client, const Ticket& ticket, uint64_t size) {
        return ticket_server_file(client, ticket, size, false);
      });
  if (!answer) return;
  {
    const std::lock_guard lock(state.lock);
    LinkOffer* offer = find_compared_offer(state, offer_id, OfferCompare::Ask, compared);
    if (offer == nullptr || !offer->clash) return;
    // A size already known is kept when the answer has none, while the time is overwritten in
    // either case.
    if (answer->bytes) offer->clash->remote_bytes = answer->bytes;
    offer->clash->remote_modified = answer->modified_at;
  }
  publish_jobs(state);
}

void install_server_copy_hooks(JobHooks& hooks, ServerCopyTools tools) {
  // The closure owns its copy of the tools, and the shared pointer it is called with keeps the
  // state alive while check_server_copy works on a plain reference.
  hooks.check_server_copy = [tools = std::move(tools)](std::shared_ptr<AppState> state, uint64_t id,
                                                       std::string ticket_text, fs::path compared) {
    if (state) check_server_copy(*state, id, ticket_text, compared, tools);
  };
  hooks.fetch_server_copy_info = [](std::shared_ptr<AppState> state, uint64_t id, std::string ticket_text,
                                    fs::path compared) {
    if (state) fetch_server_copy_info(*state, id, ticket_text, compared);
  };
}

}  // namespace tarlume
