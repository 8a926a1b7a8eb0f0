// The one way this program writes to standard error: every note, warning, trace line
// and progress line goes through the same process-wide lock, so that lines of
// different threads never interleave.
#pragma once

#include <mutex>
#include <string_view>

namespace tarlume {

// The process's standard-error lock, for a caller that must keep several writes
// together (held while it calls stderr_write_locked). Fails: never. Thread: any.
std::mutex& stderr_mutex();

// Writes all of `text` to standard error holding the lock, retrying short writes and
// EINTR. When the text before left its line open (it did not end in a line feed, as a
// progress line redrawn in place) and this text does not begin with a carriage return
// (that line's next redraw), a line feed goes first, so that a note never ends up on
// the progress line. Answers false when the stream refused the bytes.
// Fails: never (the refusal is the answer). Thread: any.
bool stderr_write(std::string_view text);

// The same with the lock already held by the caller.
// Fails: never. Thread: any, holding stderr_mutex().
bool stderr_write_locked(std::string_view text);

}  // namespace tarlume
