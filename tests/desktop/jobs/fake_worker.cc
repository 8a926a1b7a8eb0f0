// A stand-in for the transfer worker, for the driver's and the runner's tests: reads its
// job like the real one and plays the script that the job's ticket names, or, for a
// ticket that names none of them (a real ticket), the one $TARLUME_FAKE_WORKER_SCRIPT
// names. Each start appends the script's name and a line break to the file
// $TARLUME_FAKE_WORKER_LOG names, when set, so that a test can count the starts; and
// the job it read, as one JSON line, to the file $TARLUME_FAKE_WORKER_JOBS names.
//
//   lines  progress lines of every kind, then an ok outcome
//   fds    an outcome whose error lists the open descriptors and what they are
//   hang   a route line, then nothing until killed; after 120 s it gives up with the
//          outcome "not killed", so a kill that never came fails its test
//   none   a note and other lines, and no outcome
//   two    other text, then two outcomes
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "receive/route/worker_job.h"

namespace {

void err(std::string_view text) { (void)!::write(2, text.data(), text.size()); }
void out(std::string_view text) { (void)!::write(1, text.data(), text.size()); }

std::string g_not_killed;

void give_up(int) {
  (void)!::write(1, g_not_killed.data(), g_not_killed.size());
  ::_exit(1);
}

// The progress line's label column: 24 characters.
constexpr std::string_view kLabel = "file.bin                ";

// "0:pipe 1:pipe 2:pipe": each open descriptor but the listing's own, by the kind of
// thing it names.
std::string open_descriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "cannot list";
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    std::string kind(target, n > 0 ? static_cast<size_t>(n) : 0);
    kind = kind.substr(0, kind.find(':'));
    if (!list.empty()) list += ' ';
    list += name + ":" + kind;
  }
  ::closedir(dir);
  return list;
}

constexpr std::string_view kScripts[] = {"lines", "fds", "hang", "none", "two"};

std::string script_of(const std::string& ticket) {
  for (const std::string_view s : kScripts) {
    if (ticket == s) return ticket;
  }
  const char* chosen = std::getenv("TARLUME_FAKE_WORKER_SCRIPT");
  return chosen != nullptr ? std::string(chosen) : ticket;
}

// One write with O_APPEND: the lines of workers started together never mix.
void log_line(const char* variable, const std::string& text) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void log_start(const std::string& script, const tarlume::WorkerJob& job) {
  log_line("TARLUME_FAKE_WORKER_LOG", script);
  if (tarlume::Result<std::string> text = job.write(); text.ok()) log_line("TARLUME_FAKE_WORKER_JOBS", *text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "--transfer-worker") return 2;
  tarlume::Result<tarlume::WorkerJob> job = tarlume::WorkerJob::read_standard_input();
  if (!job.ok()) return tarlume::failure_outcome(job.error().text()).write();
  const std::string script = script_of(job->ticket);
  log_start(script, *job);
  tarlume::Outcome done;
  done.ok = true;
  done.verified = true;
  done.bytes = 4 << 20;
  done.seconds = 10;
  if (script == "lines") {
    err("tarlume-route: udp+https 2\n");
    err("tarlume-lanes: 4 history\n");
    err("tarlume-step: compare 5 10\n");
    err("tarlume-reused: 100\n");
    err("\r" + std::string(kLabel) + "  25%    1.0 MiB   100.0 Mb/s  rtt    1 ms  loss  0.0%  00:03");
    err("\r" + std::string(kLabel) + "  50%    2.0 MiB   200.0 Mb/s  rtt    1 ms  loss  0.0%  00:02");
    err("\r" + std::string(kLabel) + " 100%    4.0 MiB   150.0 Mb/s  in 00:10\n");
    err("tarlume: all  done (for now)\n");
    err("something else\n");
    done.blake3 = "ab12";
    return done.write();
  }
  if (script == "fds") return tarlume::failure_outcome(open_descriptors()).write();
  if (script == "hang") {
    g_not_killed = tarlume::failure_outcome("not killed").line();
    ::signal(SIGALRM, give_up);
    err("tarlume-route: tcp\n");
    ::alarm(120);
    for (;;) ::pause();
  }
  if (script == "none") {
    err("tarlume: the far side went away\nlast words\n");
    return 1;
  }
  if (script == "two") {
    out("not an outcome\n");
    (void)tarlume::failure_outcome("first").write();
    (void)tarlume::failure_outcome("second").write();
    return 1;
  }
  return tarlume::failure_outcome("no such script: " + script).write();
}
