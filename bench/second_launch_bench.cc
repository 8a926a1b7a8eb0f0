// A second launch with a link, beside a worker start, both of the test build in one run:
//  - exec of `tarlume-desktop-test <link>` to its exit 0 while a primary runs under Xvfb
//    (the link routed in the primary by then: its answer comes once routed);
//  - exec of the same program as `--transfer-worker </dev/null` to its exit.
// Goal: the second launch at most 1.5 x the worker, which only holds while a second
// launch loads no window library. Prints the median of each and their ratio.
//
//   build/release/bench/second_launch_bench [--iterations N]     (default 50)
#include <cstdio>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "engine/ticket/ticket.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume {
namespace {

// A download link of a server nothing asks (the test build makes no server client).
std::string link_of(int i) {
  Ticket t;
  t.v = 1;
  t.h = "files.example.com";
  t.p = 7400;
  t.i = {1};
  t.s = "secret-" + std::to_string(i);
  t.d = "download";
  t.n = "in/report-" + std::to_string(i) + ".pdf";
  t.b = 4096;
  return "tarlume://ticket/" + canonical_ticket_text(t);
}

double run_ms(const std::string& program, std::vector<std::string> args,
              const std::vector<std::pair<std::string, std::string>>& env) {
  ChildSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.in = ChildIo::Discard;
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Discard;
  const bench::MeasuredRun run = bench::run_measured(spec);
  return run.exit == 0 || (args.size() == 1 && args[0] == "--transfer-worker") ? run.seconds * 1e3 : -1;
}

int run(int iterations) {
  test::Display display;
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  test::ScratchDir home;
  test::WindowApp primary(display.name(), home, {{"TARLUME_TEST_ANSWER_MS", "120000"}});
  if (!primary.started() || !primary.lines().next_starting("ready")) {
    std::fprintf(stderr, "the primary did not start\n");
    return 1;
  }
  const auto env = test::window_env(display.name(), home);
  const std::string program = test::program_path("tarlume-desktop-test");
  std::vector<double> launch_ms, worker_ms;
  for (int i = 0; i < iterations; ++i) {
    // Alternating which goes first, so neither always meets a warmer machine.
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = run_ms(program, {link_of(i), "--background"}, env);
      b = run_ms(program, {"--transfer-worker"}, env);
    } else {
      b = run_ms(program, {"--transfer-worker"}, env);
      a = run_ms(program, {link_of(i), "--background"}, env);
    }
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    launch_ms.push_back(a);
    worker_ms.push_back(b);
  }
  const double lm = bench::median(launch_ms), wm = bench::median(worker_ms);
  std::printf("exec to exit: second launch with a link %.2f ms, --transfer-worker </dev/null %.2f ms, ratio %.2f x\n",
              lm, wm, lm / wm);
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 50)); }
