// What the code under test writes to standard error, and an environment variable set
// for one test: a scope each, undone when it ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

// Standard error goes into a scratch file from construction until text() or the end of
// the scope; the notes of other threads written meanwhile land there too.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_ / "stderr.txt") {
    UniqueFd into(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    saved_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!into.valid() || !saved_.valid() || ::dup2(into.get(), STDERR_FILENO) != STDERR_FILENO) {
      ADD_FAILURE() << "cannot capture standard error";
      saved_.reset();
    }
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture (later writes reach the real standard error) and answers what
  // was written.
  std::string text() {
    restore();
    return read_text(file_).value_or("");
  }

 private:
  void restore() {
    if (!saved_.valid()) return;
    (void)::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }

  ScratchDir dir_;
  fs::path file_;
  UniqueFd saved_;
};

// Sets (or with none, unsets) one environment variable, putting the old value back at
// the end of the scope. Set it before the test starts threads that read it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// XDG_STATE_HOME in a scratch folder of its own for the scope, so that paths.json of a
// session under test never touches the user's.
class ScratchStateHome {
 public:
  ScratchStateHome() : env_("XDG_STATE_HOME", dir_.path().string()) {}
  const fs::path& path() const { return dir_.path(); }
  fs::path paths_json() const { return dir_.path() / "tarlume" / "paths.json"; }

 private:
  ScratchDir dir_;
  ScopedEnv env_;
};

}  // namespace tarlume::test
