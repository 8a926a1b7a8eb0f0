#include "desktop/link/link_offers.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "desktop/jobs/offer_items.h"
#include "desktop/jobs/ticket_view.h"
#include "desktop/link/transfer_link.h"
#include "engine/ticket/ticket.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

constexpr size_t kAgainMaxBytes = 4096;

// The query of an unwrapped link: after its first "?", up to the next "#"; none without
// a "?".
std::optional<std::string_view> link_query(std::string_view link) {
  link = unwrap_link_text(link);
  const size_t q = link.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(q + 1);
  return query.substr(0, query.find('#'));
}

// Calls `part` for each "&"-separated part until it answers true.
template <class F>
void each_query_part(std::string_view query, F&& part) {
  while (true) {
    const size_t amp = query.find('&');
    if (part(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank, "%XY" as its byte; none for a "%" without two hexadecimal digits.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (k + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[k + 1]);
      const int lo = hex_digit(text[k + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      k += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

// A control character (C0, DEL, C1) or white space anywhere in UTF-8 text.
bool has_control_or_space(std::string_view text) {
  for (size_t k = 0; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if (b < 32 || b == 127) return true;
    // U+0080..U+009F: 0xC2 then 0x80..0x9F.
    if (b == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) <= 0x9F) return true;
    if (leading_unicode_space(text.substr(k)) != 0) return true;
  }
  return false;
}

bool usable_again(std::string_view address) {
  constexpr std::string_view kHttps = "https://";
  if (address.size() > kAgainMaxBytes || !starts_with_ascii_nocase(address, kHttps)) return false;
  const std::string_view rest = address.substr(kHttps.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return false;
  return !has_control_or_space(address);
}

bool running_or_queued(JobState s) { return s == JobState::Running || s == JobState::Queued; }
bool paused_or_failed(JobState s) { return s == JobState::Paused || s == JobState::Failed; }

// The first running or queued transfer-link job of the same place, in list order.
const Job* busy_job(const AppState& state, const TicketView& view) {
  for (const Job& job : state.jobs) {
    if (running_or_queued(job.driven.state) && !job.driven.receive && same_ticket_place(job.ticket, view)) {
      return &job;
    }
  }
  return nullptr;
}

// The job the link continues: the last paused or failed transfer-link job of the same
// place, for a folder upload only one that waits for a new link.
const Job* continued_job(const AppState& state, const TicketView& view) {
  for (auto it = state.jobs.rbegin(); it != state.jobs.rend(); ++it) {
    const Job& job = *it;
    if (!paused_or_failed(job.driven.state) || job.driven.receive || !same_ticket_place(job.ticket, view)) continue;
    if (view.folder && !job.waiting_for_link) continue;
    return &job;
  }
  return nullptr;
}

// Whether a link opened before is ignored as a repeat: it is, unless the job of its
// place has since paused or stopped and no offer of this link is open, when it continues it.
bool opened_before(const AppState& state, const std::string& text, const TicketView& view) {
  if (!state.opening.contains(text)) return false;
  if (!continued_job(state, view)) return true;
  return std::any_of(state.offers.begin(), state.offers.end(),
                     [&](const LinkOffer& o) { return !o.receive && o.ticket_text == text; });
}

// What the walk outside the lock measured, and for which job and paths.
struct Measured {
  std::optional<uint64_t> job_id;
  std::vector<fs::path> paths;
  MeasuredItems items;
};

MeasuredItems measure_or_nothing(std::span<const fs::path> paths) {
  Result<MeasuredItems> measured = measure_chosen_paths(paths);
  return measured.ok() ? std::move(measured).value() : MeasuredItems{};
}

}  // namespace

std::string already_copied_sentence(std::string_view file_name) {
  return std::string(file_name) + " is already being copied. Follow it in the list.";
}

std::string already_queued_sentence(std::string_view file_name) {
  return std::string(file_name) + " is already in the queue. Press Start now on it to copy it at once.";
}

bool link_resuming(std::string_view link) {
  const std::optional<std::string_view> query = link_query(link);
  if (!query) return false;
  bool found = false;
  each_query_part(*query, [&](std::string_view part) { return found = part == "resume=1"; });
  return found;
}

std::optional<std::string> link_again(std::string_view link) {
  if (!starts_with_ascii_nocase(unwrap_link_text(link), "tarlume://")) return std::nullopt;
  const std::optional<std::string_view> query = link_query(link);
  if (!query) return std::nullopt;
  std::optional<std::string_view> value;
  each_query_part(*query, [&](std::string_view part) {
    if (part.substr(0, 6) != "again=") return false;
    value = part.substr(6);
    return true;
  });
  if (!value) return std::nullopt;
  std::optional<std::string> address = form_decode(*value);
  if (!address || !json::valid_utf8(*address) || !usable_again(*address)) return std::nullopt;
  return address;
}

OfferFromLink offer_from_link(AppState& state, std::string_view link) {
  OfferFromLink out;
  Result<Ticket> ticket = parse_transfer_link(link);
  if (!ticket.ok()) {
    out.refusal = ticket.error().text();
    return out;
  }
  std::string text = canonical_ticket_text(*ticket);
  TicketView view = ticket_view(*ticket);
  const bool resuming = link_resuming(link);
  std::optional<std::string> again = link_again(link);

  // A first look, so that a continued job's paths are walked without the lock.
  Measured measured;
  {
    const std::lock_guard lock(state.lock);
    if (opened_before(state, text, view)) return out;
    if (const Job* job = continued_job(state, view); job && !job->items.empty()) {
      measured.job_id = job->id;
      measured.paths = job->items;
    }
  }
  if (measured.job_id) measured.items = measure_or_nothing(measured.paths);

  const std::lock_guard lock(state.lock);
  if (opened_before(state, text, view)) return out;
  state.opening.insert(text);
  if (!view.folder) {
    if (const Job* busy = busy_job(state, view)) {
      out.refusal = busy->driven.state == JobState::Running ? already_copied_sentence(view.file_name)
                                                             : already_queued_sentence(view.file_name);
      // Not remembered as opened: once the job is paused or stopped the same link
      // continues it, and opened again meanwhile it is refused again, not ignored.
      state.opening.erase(text);
      return out;
    }
  }
  LinkOffer offer;
  bool start = false;
  if (const Job* job = continued_job(state, view)) {
    offer.continues = job->id;
    offer.local = job->local;
    start = job->waiting_for_link;
    if (measured.job_id == job->id && measured.paths == job->items) {
      MeasuredItems& m = measured.items;
      offer.items = std::move(m.items);
      offer.total = m.total;
      offer.file_count = m.file_count;
    } else if (!job->items.empty()) {
      // The job changed between the two looks: rare, and measured here.
      MeasuredItems m = measure_or_nothing(job->items);
      offer.items = std::move(m.items);
      offer.total = m.total;
      offer.file_count = m.file_count;
    }
  } else if (view.direction == "download") {
    offer.local = resolve_download_dir(state, state.settings);
  }
  offer.first_time = std::none_of(state.settings.known_hosts.begin(), state.settings.known_hosts.end(),
                                  [&](const std::string& h) { return equals_ascii_nocase(h, view.host); });
  std::erase_if(state.offers, [&](const LinkOffer& o) {
    return !o.receive && same_ticket_place(o.ticket, view) && (!view.folder || o.items.empty());
  });
  offer.id = state.next_id++;
  offer.ticket = std::move(view);
  offer.resuming = resuming;
  offer.ticket_text = std::move(text);
  offer.again = std::move(again);
  check_offer_destination(offer);
  out.made = OfferMade{offer.id, start};
  state.offers.push_back(std::move(offer));
  state.notice.reset();
  return out;
}

}  // namespace tarlume
