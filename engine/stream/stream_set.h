// The streams of one Tarlume TCP transfer as a set: what carries each stream (a socket,
// or a child process's pipes), the split into the readers, the writers and the rest,
// the socket limits of the data phase, and closing them all, children included.
//
// Threads of a transfer that end by themselves once their streams are shut (a reader
// waiting for its next frame, a writer left behind by a failure) are kept in the set,
// and close_streams joins them after shutting the streams: none outlives the session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/sys/child_process.h"
#include "engine/stream/stream_frame.h"

namespace tarlume {

inline constexpr size_t kMaxStreams = 64;

// A process that carries a stream on its standard input and output; the descriptors
// still held for it once the stream's halves were taken.
using StreamChild = ChildProcess;

// One connected stream before its hello.
struct RawStream {
  UniqueFd reader;  // bytes from the server
  UniqueFd writer;  // bytes to the server
  UniqueFd socket;  // the TCP socket, kept for the limits and the shutdown; invalid for a child
  std::optional<StreamChild> child;
};

// One keyed stream; element i of a handshake's result is stream i.
struct StreamPair {
  StreamReader reader;
  StreamWriter writer;
  UniqueFd socket;
  std::optional<StreamChild> child;
};

// Threads that end on their own once the streams are shut, joined by close_streams.
class LeftThreads {
 public:
  template <class T>
  void keep(Thread<T>&& thread) {
    if (!thread.joinable()) return;
    auto held = std::make_shared<Thread<T>>(std::move(thread));
    joins_.push_back([held] { (void)held->join(); });
  }
  template <class T>
  void keep(ThreadGroup<T>&& group) {
    auto held = std::make_shared<ThreadGroup<T>>(std::move(group));
    joins_.push_back([held] { (void)held->join_each(); });
  }
  // Joins every kept thread, in the order kept. Cannot fail; the owner's thread.
  void join_all();
  size_t size() const { return joins_.size(); }

 private:
  std::vector<std::function<void()>> joins_;
};

// Everything of a set of streams but their readers and writers, in stream order.
struct StreamSet {
  std::vector<UniqueFd> sockets;  // invalid for a stream that is not a socket
  std::vector<std::optional<StreamChild>> children;
  LeftThreads left;
  // The socket descriptors, -1 where there is none. Cannot fail.
  std::vector<int> socket_fds() const;
};

struct SplitStreams {
  std::vector<StreamReader> readers;
  std::vector<StreamWriter> writers;
  StreamSet set;
};

// Divides keyed streams into readers, writers and the set, all in stream order.
// Cannot fail; any thread.
SplitStreams split_stream_set(std::vector<StreamPair> pairs);

// The socket limits of the data phase. Tests shorten them.
struct StreamTimeouts {
  uint64_t io_limit_ms = 120'000;  // SO_RCVTIMEO and SO_SNDTIMEO
  // TCP keepalive, so that a side waiting without a read limit learns of a dead
  // connection: probes after this much quiet, this far apart, this many unanswered.
  int keepalive_idle_s = 30;
  int keepalive_interval_s = 10;
  int keepalive_probes = 3;
};

// Sets the read and write limits and keepalive on every descriptor other than -1, and
// TCP_USER_TIMEOUT to the same limit, so that data left unacknowledged by a vanished
// peer ends the connection when a read would have given up.
// Fails: never; refusals are ignored. Thread: any.
void set_stream_timeouts(std::span<const int> sockets, const StreamTimeouts& timeouts = {});

// How long close_streams lets children end by themselves, all of them together.
inline constexpr uint64_t kChildExitWaitNs = 5'000'000'000;

// Closes a transfer's streams: drops the writers in stream order (closing a child's
// input), shuts and closes every socket, gives the children one shared deadline of
// kChildExitWaitNs to exit (polled every 10 ms) and then kills each one left with
// SIGKILL and waits for it, closes their descriptors, and joins the set's left
// threads. Cannot fail (every refusal is ignored); the session's thread.
void close_streams(std::vector<StreamWriter> writers, StreamSet set, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
