// The ground of the tests that start a remote side over SSH: a private sshd on loopback
// for the whole suite, endpoints that reach it, remote paths that run the test peer with
// switches, and the check that no ssh child outlived a start.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread.h"
#include "engine/ssh/ssh_command.h"
#include "engine/ssh/ssh_endpoint.h"
#include "engine/sys/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/sshd.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume::test {

// The counterpart the logins start.
inline const std::string kPeerProgram = program_path("tarlume-test-peer");

// The processes whose parent is this one, `except` left out; zombies count.
inline std::vector<pid_t> our_children(pid_t except) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so read after its last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ppid == ::getpid() && pid != except) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

class SshStartFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<LocalSshd>> started = LocalSshd::start();
    if (started.ok()) {
      sshd_ = std::move(started).value().release();
    } else {
      why_ = new std::string(started.error().text());
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
    delete why_;
    why_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no local sshd: " << (why_ != nullptr ? *why_ : "");
    // Shared connections go into this test's folder, and are ended with it.
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr) saved_runtime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    std::filesystem::create_directory(folder_);
  }
  void TearDown() override {
    if (sshd_ == nullptr) return;
    // The master of the shared connections, if one was started, stays 600 s otherwise.
    std::vector<std::string> argv{"ssh"};
    for (std::string& o : ssh_options(endpoint(""))) argv.push_back(std::move(o));
    argv.insert(argv.end(), {"-O", "exit", "--", sshd_->login()});
    (void)run_captured(std::move(argv));
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  SshEndpoint endpoint(const std::string& remote_path, std::vector<std::string> more = {}) const {
    SshEndpoint e;
    e.extra_options = sshd_->extra_options();
    e.extra_options.insert(e.extra_options.end(), more.begin(), more.end());
    e.identity = sshd_->plain_key();
    e.ssh_port = sshd_->port();
    e.login = sshd_->login();
    e.host = "127.0.0.1";
    e.remote_path = remote_path;
    return e;
  }

  // A remote path that runs the peer with `env` (ssh carries no environment).
  std::string wrapper(const std::string& name, const std::string& env) const {
    const std::filesystem::path script = dir_ / name;
    std::ofstream(script) << "#!/bin/sh\n" << env << " exec " << kPeerProgram << " \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }

  std::filesystem::path source_of(uint64_t size) const {
    const std::filesystem::path p = dir_ / "source.bin";
    EXPECT_TRUE(write_random_file(p, size, size ^ 0x55a));
    return p;
  }

  void expect_no_child_left() const {
    // A start that failed leaves its address lookup (an "ssh -G" child of its own) to end
    // alone; once it has, nothing of the start may be left.
    (void)join_released_threads();
    EXPECT_EQ(our_children(sshd_pid()), std::vector<pid_t>{}) << "an ssh child outlived the start";
  }
  static pid_t sshd_pid() { return sshd_ == nullptr ? -1 : sshd_->pid(); }

  inline static LocalSshd* sshd_ = nullptr;
  inline static std::string* why_ = nullptr;
  ScratchStateHome state_;
  ScratchDir dir_;
  std::filesystem::path folder_ = dir_ / "in";
  std::optional<std::string> saved_runtime_;
};

}  // namespace tarlume::test
