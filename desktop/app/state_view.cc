#include "desktop/app/state_view.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "base/path_text.h"

namespace tarlume {
namespace {

// The settings' plain members; the two shown differently are set by the caller.
SettingsView settings_view(const Settings& s, const std::vector<CertificateSummary>& trusted) {
  SettingsView v;
  v.speed_limit_mbps = s.speed_limit_mbps;
  v.lanes = s.lanes;
  v.transport = s.transport;
  v.welcomed = s.welcomed;
  v.start_at_login = s.start_at_login;
  v.if_exists = s.if_exists;
  v.start_mode = s.start_mode;
  v.parallel = parallel_limit(s);
  v.beta_updates = s.beta_updates;
  v.trusted = trusted;
  v.remember_servers = s.remember_servers;
  v.servers = s.servers;
  return v;
}

void write_settings(json::Writer& w, const SettingsView& s) {
  w.begin_object()
      .field("downloadDir", s.download_dir)
      .field("speedLimitMbps", s.speed_limit_mbps)
      .field("lanes", s.lanes)
      .field("transport", s.transport)
      .field("welcomed", s.welcomed)
      .field("startAtLogin", s.start_at_login)
      .field("ifExists", s.if_exists)
      .field("startMode", s.start_mode)
      .field("parallel", s.parallel)
      .field("betaUpdates", s.beta_updates);
  write_trusted_view(w, s.trusted);
  w.field("rememberServers", s.remember_servers);
  write_servers_view(w, s.servers);
  w.end_object();
}

// About the text's size, a little over rather than under, so that a large table goes
// into one allocation instead of a run of doublings, each a copy of everything so far
// into fresh pages: every record's keys and nested objects, and what they list, each
// entry with the quotes, keys and numbers around its text.
size_t text_size_hint(const StateView& v) {
  constexpr size_t kRecord = 1536;  // a job, an offer, a receive page, the settings
  constexpr size_t kSmall = 256;    // a clash, a server entry, a certificate
  constexpr size_t kAround = 32;
  const auto texts = [](const std::vector<std::string>& list) {
    size_t n = 0;
    for (const std::string& s : list) n += kAround + s.size();
    return n;
  };
  size_t size = kRecord + kSmall * (v.settings.servers.size() + v.settings.trusted.size());
  for (const Job& job : v.jobs) {
    size += kRecord * (job.driven.receive ? 2 : 1) + kSmall * job.clashes.size() + job.local.native().size();
    for (const PlannedFile& file : job.files) size += kAround + file.path.size();
    for (const std::filesystem::path& item : job.items) size += kAround + item.native().size();
    size += texts(job.same) + texts(job.keep) + texts(job.replace) + texts(job.later) + texts(job.not_allowed);
  }
  for (const LinkOffer& offer : v.offers) {
    size += kRecord * (offer.receive ? 2 : 1);
    for (const OfferItem& item : offer.items) size += 2 * kAround + item.path.native().size() + item.name.size();
  }
  return size;
}

}  // namespace

bool job_resumable_here(const Job& job) {
  const JobState s = job.driven.state;
  return job.ticket_text.has_value() && !job.needs_new_link &&
         (s == JobState::Queued || s == JobState::Paused || s == JobState::Failed);
}

std::string_view address_host(std::string_view address) {
  constexpr std::string_view kSchemeEnd = "://";
  const size_t scheme = address.find(kSchemeEnd);
  if (scheme != std::string_view::npos) address.remove_prefix(scheme + kSchemeEnd.size());
  return address.substr(0, address.find_first_of("/?#"));
}

std::optional<std::string> job_retry_at(const Job& job) {
  const std::optional<std::string>& source = job.again ? job.again : job.fallback_page;
  if (!source) return std::nullopt;
  return std::string(address_host(*source));
}

StateView build_state_view(AppState& state) {
  StateView view;
  std::filesystem::path download_dir;
  {
    // Only copies under the lock: the view's own values and the JSON come after.
    std::lock_guard hold(state.lock);
    view.serial = ++state.view_serial;
    view.jobs.reserve(state.jobs.size());
    for (const Job& job : state.jobs) {
      // While the state holds its own reference this is never the last one, so a run
      // handle never ends on a publishing thread.
      view.jobs.emplace_back(job).run.reset();
    }
    view.offers = state.offers;
    view.settings = settings_view(state.settings, state.trusted);
    download_dir = resolve_download_dir(state, state.settings);
    view.notice = state.notice;
    view.update = state.update;
  }
  for (Job& job : view.jobs) {
    job.resumable_here = job_resumable_here(job);
    job.retry_at = job_retry_at(job);
  }
  view.settings.download_dir = lossy_utf8(download_dir.native());
  return view;
}

Status StateView::serialize(std::string& out) const {
  out.reserve(out.size() + text_size_hint(*this));
  json::Writer w(out);
  w.begin_object().field("jobs", jobs).field("offers", offers).key("settings");
  write_settings(w, settings);
  w.field("notice", notice).field("update", update).end_object();
  return w.finish();
}

void write_verified_field(json::Writer& w, const std::optional<bool>& verified) { w.field("verified", verified); }

void write_step_field(json::Writer& w, const std::optional<Step>& step) { w.field("step", step); }

void write_servers_view(json::Writer& w, std::span<const ServerSettings> servers) { w.field("servers", servers); }

void write_trusted_view(json::Writer& w, std::span<const CertificateSummary> trusted) {
  w.key("trusted").begin_array();
  for (const CertificateSummary& c : trusted) {
    w.begin_object()
        .field("subject", c.subject)
        .field("issuer", c.issuer)
        .field("notAfter", c.not_after)
        .field("isCa", c.is_ca)
        .field("fingerprint", c.fingerprint)
        .end_object();
  }
  w.end_array();
}

}  // namespace tarlume
