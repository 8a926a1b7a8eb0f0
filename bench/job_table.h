// A large job table for the benchmarks of the job table's texts: folder uploads of many
// planned files each, paused, as a long-running window holds them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop/jobs/job_record.h"

namespace tarlume::bench {

// `jobs` jobs (ids from 1), each a folder upload of `files_per_job` planned files with
// paths of about 30 bytes. Fails: never. Thread: any.
inline std::vector<Job> job_table(int jobs, int files_per_job) {
  std::vector<Job> out;
  out.reserve(static_cast<size_t>(jobs));
  for (int j = 0; j < jobs; ++j) {
    Job job;
    job.id = static_cast<uint64_t>(j + 1);
    TicketView view;
    view.host = "files.example";
    view.direction = "upload";
    view.remote_path = "team/batch-" + std::to_string(j);
    view.file_name = "batch-" + std::to_string(j);
    view.folder = true;
    view.file_count = 1000;
    job.local = "/home/ana/out/batch-" + std::to_string(j);
    job.driven.state = JobState::Paused;
    job.started_at = 1700000000 + static_cast<uint64_t>(j);
    job.items = {job.local};
    job.files.reserve(static_cast<size_t>(files_per_job));
    for (int f = 0; f < files_per_job; ++f) {
      const uint64_t size = 1000 + static_cast<uint64_t>(f) * 37;
      job.files.push_back(PlannedFile{"batch-" + std::to_string(j) + "/photos/img-" + std::to_string(f) + ".jpg", size});
      view.size += size;
    }
    job.file_count = 1000;
    job.driven.moved_secs = 12.0;
    job.set_ticket(std::move(view));
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace tarlume::bench
