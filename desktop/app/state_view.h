// Takes the snapshot of the window application's state that the page draws: a copy made
// under the AppState lock, then written as compact JSON with the lock released.
//
//   publishing thread (a command, a job's runner, any other)
//   build_state_view: lock ── number, copy jobs, offers, settings ── unlock
//                     resumableHere, retryAt, downloadDir as text
//   StateView::serialize: no shared state ──> the "state" event or the snapshot answer
//
// Views copied on several threads can reach the page's emitter in another order than
// they were copied; `serial`, drawn under the lock with the copy, is their order, so
// the emitter can drop a view older than the one it last sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "base/result.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/link_offer.h"
#include "desktop/jobs/progress_lines.h"
#include "desktop/store/settings.h"
#include "tls/cert_files.h"

namespace tarlume {

// The settings as the page shows them: settings.json's members but "knownHosts",
// "closeNoticeShown" and "updateNoticeDay", with two of them made fit to show.
struct SettingsView {
  std::string download_dir;  // resolve_download_dir as text, U+FFFD for bytes not UTF-8
  uint32_t speed_limit_mbps = 0;
  uint8_t lanes = 0;
  Transport transport = Transport::Auto;
  bool welcomed = false;
  bool start_at_login = true;
  IfExists if_exists = IfExists::Ask;
  StartMode start_mode = StartMode::Queue;
  uint8_t parallel = 3;  // the stored value held to 1..8
  bool beta_updates = false;
  std::vector<CertificateSummary> trusted;  // the state's summaries, in their order
  bool remember_servers = true;
  std::vector<ServerSettings> servers;  // in stored order
  bool operator==(const SettingsView&) const = default;
};

// One snapshot of the application state, owning all it holds: nothing in it points back
// into the state (a job's run handle is not kept), so it is written after the lock is
// released and dropped once written.
struct StateView {
  std::vector<Job> jobs;  // the table's order; resumable_here and retry_at as computed
  std::vector<LinkOffer> offers;
  SettingsView settings;
  std::optional<std::string> notice;
  std::optional<std::string> update;
  // The view's number, one more than the one copied before it (AppState::view_serial);
  // never written into the JSON.
  uint64_t serial = 0;

  // Appends the view as one compact object: "jobs" (each the job writer's object of
  // transfers.json), "offers", "settings", "notice", "update", in this order.
  // Fails: "path contains invalid UTF-8 characters" (a job's "local" or item, an
  // offer's "local" or item path), `out` then as it was. Thread: any; several views may
  // be written at once.
  Status serialize(std::string& out) const;
};

// Copies the state into a new view under its lock and numbers it. Must not be called
// with the lock held. Fails: never. Thread: any publishing thread.
StateView build_state_view(AppState& state);

// Whether the job can be resumed from this window: it still holds the ticket it was
// started with, needs no new link, and is queued, paused or failed.
// Fails: never. Thread: any.
bool job_resumable_here(const Job& job);

// Where a new link for the job comes from, as the page names it: the host and port of
// its "again" address, else of its fallback page; none without either.
// Fails: never. Thread: any.
std::optional<std::string> job_retry_at(const Job& job);

// The part of `address` after its first "://" (from the start without one) up to its
// first "/", "?" or "#"; empty when "/" follows "://" at once. Fails: never. Thread: any.
std::string_view address_host(std::string_view address);

// The field writers, each one entry of an object the writer has open. None can fail
// (they hold no path). Thread: the writer's.
//
// "verified": true, false, or null when not known (the outcome line and the sync
// progress write it alike).
void write_verified_field(json::Writer& w, const std::optional<bool>& verified);
// "step": {"kind","done","total"} or null.
void write_step_field(json::Writer& w, const std::optional<Step>& step);
// "servers": each entry with settings.json's seven keys, in its order.
void write_servers_view(json::Writer& w, std::span<const ServerSettings> servers);
// "trusted": each as {"subject","issuer","notAfter","isCa","fingerprint"}.
void write_trusted_view(json::Writer& w, std::span<const CertificateSummary> trusted);

}  // namespace tarlume
