// Snapshot delivery to the page: emit_state from a publisher's thread through the
// events' outbox, the main loop and the page's function call to the page's "state"
// listener, which acknowledges at once, beside JSON.parse of the same text inside the
// page, in the same run, for snapshots of 100 B (the fixed cost), 100 KB, 1 MB and
// 10 MB (goal: delivery at most 3 x the parse), all ASCII and with a few names beyond
// ASCII ("utf-8"), as users' are. Prints medians in milliseconds:
//
//   trip        emit_state to the page's acknowledgement arriving back on the main
//               thread, the page through with the snapshot before: the way there and
//               back (the page's clock ticks in whole milliseconds, too coarse to
//               time the way there alone)
//   busy trip   the same, each right after the page spent 50 ms parsing the one
//               before, whose garbage its collector then often clears meanwhile
//   page parse  the page's own JSON.parse of the text
//   ratio       trip / page parse
//
//   build/release/bench/state_delivery_bench [--rounds N]     (default 15)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume {
namespace {

int run(int rounds) {
  test::Display display;
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  test::ScratchDir home;
  test::WindowApp app(display.name(), home,
                      {{"TARLUME_TEST_START_PAGE", "probe/bench.html"}, {"TARLUME_TEST_NO_APP_STATE", "1"}});
  if (!app.started() || !app.lines().next_starting("ready") || !app.lines().next_starting("probe ")) {
    std::fprintf(stderr, "the window program did not start\n");
    return 1;
  }
  // A shown window, as the user has it: a hidden one's page may be throttled.
  if (std::getenv("TARLUME_BENCH_HIDDEN") == nullptr) (void)app.command(R"({"cmd":"test_show","args":{}})");
  std::printf("%-10s %-6s %6s %10s %14s %14s %7s\n", "snapshot", "text", "rounds", "trip ms", "busy trip ms",
              "page parse ms", "ratio");
  const struct {
    size_t bytes;
    bool accents;
  } snapshots[] = {{100, false},       {100'000, false},   {100'000, true},  {1'000'000, false},
                   {1'000'000, true},  {10'000'000, false}, {10'000'000, true}};
  for (const auto& [bytes, accents] : snapshots) {
    const std::string command = R"({"cmd":"test_bench_delivery","args":{"bytes":)" + std::to_string(bytes) +
                                R"(,"rounds":)" + std::to_string(rounds) +
                                R"(,"accents":)" + (accents ? "true" : "false") + "}}";
    std::optional<std::string> answer = app.command(command);
    Result<json::Value> v = answer ? json::parse(*answer) : Result<json::Value>(Error::msg("no answer"));
    const json::Value* value = v.ok() ? v->find("value") : nullptr;
    if (value == nullptr || value->find("tripMs") == nullptr) {
      std::fprintf(stderr, "no figures for %zu bytes\n", bytes);
      return 1;
    }
    const double trip = value->find("tripMs")->as_f64().value_or(0);
    const double busy = value->find("busyTripMs")->as_f64().value_or(0);
    const double parse = value->find("parseMs")->as_f64().value_or(0);
    // A parse under a microsecond is below what the page's timing can tell.
    char ratio[16] = "-";
    if (parse >= 0.001) std::snprintf(ratio, sizeof ratio, "%.2f", trip / parse);
    std::printf("%-10zu %-6s %6llu %10.3f %14.3f %14.3f %7s\n",
                static_cast<size_t>(*value->find("bytes")->as_u64()), accents ? "utf-8" : "ascii",
                static_cast<unsigned long long>(*value->find("rounds")->as_u64()), trip, busy, parse, ratio);
  }
  (void)app.command(R"({"cmd":"test_exit","args":{"code":0}})");
  (void)app.wait();
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  return tarlume::run(rounds);
}
