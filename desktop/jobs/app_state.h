// Keeps the window application's one shared state: the fixed fields set at start-up,
// and behind one lock the job table, the offers, the settings and what commands and
// threads share; with the scheduler that starts queued jobs under the parallel limit
// and the small changes every part of the application makes to a job.
//
// Lock order: the AppState lock may be held while a RunHandle's locks are taken, never
// the other way round. The lock is held only to find and change records and to save
// the file they live in; it is released before a job's thread starts, before a server
// is asked anything and before the snapshot is built. No exception leaves a scope that
// holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/jobs/job_record.h"
#include "desktop/jobs/link_offer.h"
#include "desktop/store/settings.h"
#include "receive/api/server_version.h"
#include "tls/cert_files.h"

namespace tarlume {

// A server's last version answer, kept until `expires_ns` (monotonic clock).
struct KnownServerVersion {
  ServerVersion version;
  uint64_t expires_ns = 0;
  bool operator==(const KnownServerVersion&) const = default;
};

struct AppState {
  // Fixed at start-up, before the state is shared; read without the lock.
  std::filesystem::path exe_path;              // started with --transfer-worker
  std::filesystem::path default_download_dir;  // the system's download folder
  std::optional<std::filesystem::path> config_dir;  // none: nothing is saved
  std::weak_ptr<AppState> self_ref;            // this state's own shared allocation
  // Builds the snapshot of the state and hands it to the page (the snapshot lives in
  // the layer above, so the callback builds it). Called without the lock held.
  std::function<void(AppState&)> publisher;

  // The one lock of everything below.
  std::mutex lock;
  std::vector<Job> jobs;            // in the order they were added
  std::vector<LinkOffer> offers;    // links and sends being prepared
  Settings settings;
  std::vector<CertificateSummary> trusted;  // of trusted-certificates.pem
  std::optional<std::string> notice;        // the window's notice line
  std::optional<std::string> update;        // the window's update line
  std::set<std::string> opening;            // link texts already opened in this run
  std::map<std::string, KnownServerVersion> server_versions;  // by server origin
  uint64_t next_id = 1;     // offers and jobs draw from this one counter
  uint64_t view_serial = 0;  // the last snapshot's number: views are numbered as copied
};

// The folder downloads go to: the setting when set, else the system's download folder.
// Fails: never. Thread: any, holding the lock (the settings are behind it).
inline std::filesystem::path resolve_download_dir(const AppState& state, const Settings& settings) {
  return settings.download_dir ? *settings.download_dir : state.default_download_dir;
}

}  // namespace tarlume
