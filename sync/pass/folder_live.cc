/*
 * Copies a pass's closing values into the folder's in-memory record, absent ones included, so an
 * old next-pass instant does not outlive the pass.
 */
#include "sync/pass/folder_live.h"

#include <algorithm>

namespace tarlume {

void apply_pass_finish(FolderLive& live, const PassFinish& finish) {
  // Never lowered: with 120 stored and a listing at 100, 120 stays.
  live.since_seq = std::max(live.since_seq, finish.listing_head_seq);
  live.waiting_files = finish.waiting_files;
  live.waiting_receive_bytes = finish.waiting_receive_bytes;
  live.waiting_send_bytes = finish.waiting_send_bytes;
  live.room_needed_here = finish.room_needed_here;
  live.quiet_fingerprint = finish.settled_fingerprint;
  live.next_pass_at_ns = finish.next_pass_at_ns;
  live.unchanged_fingerprint = finish.unchanged_fingerprint;
}

}  // namespace tarlume
