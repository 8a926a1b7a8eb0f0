// The test side of the askpass exchange: a client that speaks it by hand, a terminal
// that answers from a list, and the child processes the terminal and client tests run.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "engine/ssh/askpass.h"

namespace tarlume::test {

// Failure limit of every wait on a listener or a child: only a broken build reaches it.
inline constexpr int kAskpassWaitMs = 20000;

// Answers in place of the terminal, in order, and keeps every prompt it was asked;
// with no answer left it fails as a missing terminal does.
class FakeTerminal {
 public:
  explicit FakeTerminal(std::vector<std::string> answers = {}) : answers_(answers.begin(), answers.end()) {}

  AskpassOptions options(uint64_t request_limit_ns = kAskpassRequestLimitNs) {
    AskpassOptions o;
    o.request_limit_ns = request_limit_ns;
    o.ask_terminal = [this](std::string_view prompt) -> Result<SecretBuffer> {
      const std::lock_guard lock(mu_);
      asked_.emplace_back(prompt);
      if (answers_.empty()) return Error::msg("no terminal for the SSH prompt");
      const std::string answer = answers_.front();
      answers_.pop_front();
      return SecretBuffer({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    };
    return o;
  }

  std::vector<std::string> asked() const {
    const std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<std::string> asked_;
};

// The value of one askpass variable, "" when absent.
inline std::string askpass_variable(const AskpassVariables& vars, std::string_view name) {
  for (const auto& [key, value] : vars) {
    if (key == name) return value;
  }
  return "";
}

inline bool send_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything readable from `fd` until its end (or a reset), each wait bounded.
inline std::string read_to_end(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAskpassWaitMs) <= 0) {
      ADD_FAILURE() << "no end of the connection in time; read " << out.size() << " bytes";
      return out;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A connection to the listener whose socket is at `address`; invalid when none could
// be made (errno says why).
inline UniqueFd connect_to(const std::string& address) {
  const std::optional<sockaddr_un> to = askpass_socket_address(address);
  if (!to) return {};
  UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn || ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) return {};
  return conn;
}

// Sends `request` as one client and answers everything the listener sent back before
// it closed the connection ("" for a refusal).
inline std::string exchange(const std::string& address, std::string_view request) {
  const UniqueFd conn = connect_to(address);
  if (!conn) {
    ADD_FAILURE() << "cannot connect to " << address;
    return "";
  }
  if (!send_all_bytes(conn.get(), request)) return "";
  return read_to_end(conn.get());
}

// One question with a registered token.
inline std::string ask_listener(const AskpassListener& listener, const std::string& token,
                                std::string_view prompt) {
  return exchange(listener.address(), token + "\n" + std::string(prompt) + "\n");
}

// What a child wrote and how it ended.
struct ChildOutcome {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1: ended by a signal, or killed at the failure limit
};

// Reads the child's two pipes to their ends and waits for it; a child still running at
// the failure limit is killed.
inline ChildOutcome finish_child(pid_t pid, UniqueFd out, UniqueFd err) {
  ChildOutcome o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAskpassWaitMs);
  while (out || err) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "child ran past its failure limit";
      ::kill(pid, SIGKILL);
      break;
    }
    UniqueFd* fds[2] = {&out, &err};
    std::string* into[2] = {&o.out, &o.err};
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid() || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
      if (n <= 0) {
        fds[i]->reset();
      } else {
        into[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

}  // namespace tarlume::test
