// Keeps one window application per user: the first start holds an flock'ed lock file
// and listens on a Unix socket beside it; every later start hands its arguments, its
// working folder and its startup id to that one over the socket, waits for the answer
// (sent once the launch has been routed) and ends.
//
//   start ─ private folder ─ flock(lock)? ─ yes: primary ─ stale socket away ─ listen
//                                          └ no: connect ─ same user? ─ request ─ ack
//   primary: "tarlume-launch" thread ─ accept ─ same uid? ─ read (≤ 1 MiB) ─ decode
//            ─ wait for the handler (set once the state is registered) ─ handler ─ ack
//
// The request is a 4-byte big-endian length and that many bytes of JSON:
// {"argv": [texts], "cwd": text, "startupId": text or null}; the answer one byte.
// A connection from another user, or one whose request is too long, cut short or not
// such an object, is closed with no answer and nothing handled. No GTK or GLib here, so
// a second launch loads no window library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "base/unique_fd.h"

namespace tarlume {

inline constexpr std::string_view kNoAnswerLine = "tarlume-desktop: the running Tarlume Desktop did not answer";
// What a start that handed its arguments over prints on standard output, so that a
// script that started it knows the running instance took them (scripts/run-desktop).
inline constexpr std::string_view kHandedOverLine = "tarlume-desktop: handed over to the Tarlume Desktop that already runs";
inline constexpr std::size_t kLaunchRequestMax = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kLaunchAnswerLimit{10'000};
inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";

// What a second launch hands over.
struct SecondLaunch {
  std::vector<std::string> argv;  // the program path first; lossy UTF-8
  std::string cwd;
  std::optional<std::string> startup_id;  // DESKTOP_STARTUP_ID, when set
  bool operator==(const SecondLaunch&) const = default;
};

// The request's JSON, and its reader: one object with "argv" and "cwd" (both required,
// unknown keys skipped). Fails: the reader's texts. Thread: any.
std::string encode_second_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_second_launch(std::string_view json);

// The launch of this process: its arguments, its working folder (empty when unknown)
// and DESKTOP_STARTUP_ID. Fails: never. Thread: any.
SecondLaunch this_launch(int argc, char** argv);

// The guard's folder: $XDG_RUNTIME_DIR/<app id> when that variable holds an absolute
// path, else <home>/.cache/<app id> under the user's own home (home_folder), else, with
// no home at all, <app id>-<uid> in the system's temporary folder.
// Fails: never. Thread: any.
std::filesystem::path instance_folder(std::string_view app_id);

struct InstanceOptions {
  std::filesystem::path folder;
  // The folder is made private (make_private_folder) and must grant nothing to group or
  // others. False (tests only): the folder is taken as it is and the socket opened to
  // every user, so that only the peer check keeps others out.
  bool private_folder = true;
  std::chrono::milliseconds answer_limit = kLaunchAnswerLimit;
};

// What the primary holds for the rest of its life: the locked file and the listening
// socket, both close-on-exec.
struct PrimaryInstance {
  UniqueFd lock;
  UniqueFd listener;
};

// How a hand-over ended: answered; not answered within the limit (or refused); or a
// request too long to send.
enum class HandOver : uint8_t { Answered, NoAnswer, TooLong };

// Becomes the primary, or hands `launch` to the primary. A held lock with no socket yet
// (the primary still starting, or just gone), or a primary that closes the connection
// without answering (one that is quitting), is tried again until the answer limit: a
// primary that died leaves its lock free and its socket stale, which the next start
// replaces. Fails: the folder cannot be made or checked ("<folder>: <reason>"), or the
// lock file or socket cannot be made. Thread: any; blocks up to the answer limit.
Result<std::variant<PrimaryInstance, HandOver>> take_single_instance(const InstanceOptions& options,
                                                                      const SecondLaunch& launch);

// The primary's listening socket goes from the entry to the window module, which
// serves it, through the environment (both run in one process; the module keeps its
// own copy of this code). The variable is removed when taken, so no child inherits
// it, and the socket itself is close-on-exec.
inline constexpr const char* kInstanceListenerVariable = "TARLUME_INSTANCE_LISTENER";
// Fails: the variable cannot be set. Thread: main, before other threads read the
// environment.
Status pass_instance_listener(UniqueFd listener);
// The socket passed, when there is one and it is a listening Unix socket.
// Fails: never. Thread: main, as above.
std::optional<UniqueFd> take_instance_listener();

// The primary's side: answers second launches on a thread of its own. Launches that
// arrive before a handler is set wait, in order, and are handled once it is.
class InstanceServer {
 public:
  // Called on the server's thread, one launch at a time; the answer goes back when it
  // returns.
  using Handler = std::function<void(const SecondLaunch&)>;

  // Serves `listener` on the thread "tarlume-launch"; each request must arrive within
  // `read_limit` of its connection. Fails: the thread cannot start. Thread: any.
  static Result<std::unique_ptr<InstanceServer>> start(UniqueFd listener,
                                                      std::chrono::milliseconds read_limit = std::chrono::seconds(5));
  // Stops and joins the thread; a launch waiting for a handler gets no answer.
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Installs the handler; launches waiting are handled next, in order. Thread: any.
  void set_handler(Handler handler);
  // Connections closed without an answer so far (another user, a broken request).
  // Thread: any.
  uint64_t dropped() const;

 private:
  InstanceServer(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write, std::chrono::milliseconds read_limit);
  void run();
  void serve(UniqueFd conn);

  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::chrono::milliseconds read_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;  // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  uint64_t dropped_ = 0;  // guarded by mu_
  std::optional<Thread<void>> thread_;
};

}  // namespace tarlume
