/*
 * Tests the route memory, a JSON file in the state folder that records how fast each route was and
 * steers the settings of later transfers. paths_save stores a record under the route's key,
 * paths_load reads the whole map back, paths_lookup_rate adds an age limit, and apply_route_memory
 * turns a fresh rate into lane count and rates. Environment variables point the state folder into
 * scratch directories, so the tests can plant files by hand and inspect what a save leaves. The
 * last part runs halves of tests in fresh copies of the program, to have real concurrent savers
 * and to capture trace output.
 */
#include "engine/session/route_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/save_fault_loop.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace route_memory_test {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// `address` has to be a literal address with a port, IPv6 in brackets, because the parse result is
// dereferenced directly.
Endpoint udp_route(const std::string& address) {
  DirectEndpoint e;
  e.udp = *SockAddr::parse(address);
  return e;
}

// Builds the file's text without going through paths_save, so tests can plant records that a save
// would not write, such as one with rate 0 or a chosen age. `key` goes in unescaped and must need
// no JSON escaping.
std::string record_text(const std::string& key, double rate, uint64_t updated, uint64_t runs = 1) {
  return "{\"" + key + "\":{\"rate\":" + json::f64_text(rate) + ",\"min_rtt_ms\":0,\"lanes\":4,\"updated\":" +
         std::to_string(updated) + ",\"runs\":" + std::to_string(runs) + "}}";
}

// Uses the same clock and unit as the `updated` member, so two readings can bracket the stamp of a
// save made between them.
uint64_t unix_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A state folder of the test's own: XDG_STATE_HOME points into a scratch folder.
class RouteMemoryTest : public testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "state" / "tarlume"; }
  fs::path file() const { return folder() / "paths.json"; }
  // Makes the folder on demand, since the fixture itself leaves it missing; one test relies on
  // that to show that a refused save does not create it.
  void write_file_text(const std::string& text) {
    fs::create_directories(folder());
    test::write_text(file(), text);
  }
  // Names in the state folder other than paths.json (leftover temporary files).
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    // With an error code passed in, a folder that does not exist gives an empty range instead of
    // an exception, so no folder means no strays.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) {
      if (entry.path().filename() != "paths.json") out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // Has to stay declared before xdg_, whose initializer calls dir_.path(); members are constructed
  // in the order of declaration.
  test::ScratchDir dir_;
  ScopedEnv xdg_{"XDG_STATE_HOME", (dir_.path() / "state").string()};
};

TEST(StateDirTest, FollowsXdgStateHomeThenHome) {
  // For the two inputs nullopt means that the variable is not set, which is a different case from
  // an empty value. For `dir` it means that there is no state folder at all.
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> dir;
  };
  const std::vector<Case> cases = {
      {"/x/state", "/home/u", fs::path("/x/state/tarlume")},
      {"", "/home/u", fs::path("/home/u/.local/state/tarlume")},  // empty counts as unset
      {std::nullopt, "/home/u", fs::path("/home/u/.local/state/tarlume")},
      {std::nullopt, "", fs::path(".local/state/tarlume")},  // an empty HOME is used as it is
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(state_dir(), c.dir) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// Follows the fallback through a real save and load, which also shows that the missing folder
// levels below HOME are created on the way.
TEST(StateDirTest, EmptyXdgStateHomeSavesUnderHome) {
  test::ScratchDir dir;
  const ScopedEnv xdg("XDG_STATE_HOME", "");
  const ScopedEnv home("HOME", dir.path().string());
  paths_save(udp_route("203.0.113.7:40000"), 4, 1e6, 2.0);
  EXPECT_TRUE(test::exists(dir.path() / ".local/state/tarlume/paths.json"));
  EXPECT_EQ(paths_load().count("udp:203.0.113.7:40000"), 1u);
}

// Without a folder there is no path to write to, so the save has to return quietly and a lookup
// has to behave as if nothing had been stored.
TEST(StateDirTest, WithoutAStateFolderNothingIsRememberedOrSaved) {
  test::ScratchDir dir;
  const ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  paths_save(udp_route("203.0.113.7:40000"), 4, 1e6, 2.0);
  EXPECT_TRUE(paths_load().empty());
  EXPECT_FALSE(paths_lookup_rate("udp:203.0.113.7:40000").fresh);
}

// The key links a save to later lookups, so changing its form would orphan the records already on
// disk. Direct and listener endpoints share the "udp:" form, and a separate data host makes an SSH
// login a route of its own.
TEST(RouteKeyTest, NamesTheRouteByAddressOrLogin) {
  SshEndpoint ssh;
  ssh.login = "me@box";
  ssh.host = "box";
  SshEndpoint via = ssh;
  via.data_host = "10.0.0.2";
  SshEndpoint broken = ssh;
  // The byte 0xff cannot occur in UTF-8. The key has to replace it with U+FFFD, because the loader
  // reads a file with an invalid key as empty and would lose the other routes' records with it.
  broken.login = "me@b\xffx";
  ListenerEndpoint listener;
  listener.udp = *SockAddr::parse("[2001:db8::1]:40000");
  struct Case {
    Endpoint endpoint;
    std::string key;
  };
  const std::vector<Case> cases = {
      {udp_route("203.0.113.7:40000"), "udp:203.0.113.7:40000"},
      {listener, "udp:[2001:db8::1]:40000"},
      {ssh, "ssh:me@box"},
      {via, "ssh:me@box:10.0.0.2"},
      {broken, "ssh:me@b\uFFFDx"},
  };
  for (const Case& c : cases) EXPECT_EQ(route_key(c.endpoint), c.key);
}

// The .9 address is saved first but .10 comes first in the file: keys are ordered as text, and "1"
// sorts before "9".
TEST_F(RouteMemoryTest, SaveWritesTheIndentedFileInKeyOrder) {
  // A save stamps its record from the system clock, so the stamp can only be bracketed here. The
  // loaded value is then put into the expected text to allow an exact comparison.
  const uint64_t before = unix_seconds();
  paths_save(udp_route("203.0.113.9:5000"), 8, 3125000000.0, 0);
  paths_save(udp_route("203.0.113.10:5000"), 4, 1250000, 12.5);
  const uint64_t after = unix_seconds();
  const PathMap map = paths_load();
  ASSERT_EQ(map.size(), 2u);
  for (const auto& [key, record] : map) {
    EXPECT_GE(record.updated, before) << key;
    EXPECT_LE(record.updated, after) << key;
  }
  const std::string expected =
      "{\n"
      "  \"udp:203.0.113.10:5000\": {\n"
      "    \"rate\": 1250000.0,\n"
      "    \"min_rtt_ms\": 12.5,\n"
      "    \"lanes\": 4,\n"
      "    \"updated\": " + std::to_string(map.at("udp:203.0.113.10:5000").updated) + ",\n"
      "    \"runs\": 1\n"
      "  },\n"
      "  \"udp:203.0.113.9:5000\": {\n"
      "    \"rate\": 3125000000.0,\n"
      "    \"min_rtt_ms\": 0.0,\n"
      "    \"lanes\": 8,\n"
      "    \"updated\": " + std::to_string(map.at("udp:203.0.113.9:5000").updated) + ",\n"
      "    \"runs\": 1\n"
      "  }\n"
      "}";
  // Compared byte for byte, which fixes the two-space indentation, the ".0" on whole rates and the
  // missing newline after the last brace.
  EXPECT_EQ(test::read_text(file()), expected);
  EXPECT_TRUE(strays().empty());
}

// Only `runs` accumulates. Rate, round trip and lanes are those of the latest save, not an average
// or a best value: the final 0.25 ms is simply the second figure.
TEST_F(RouteMemoryTest, SavingAgainReplacesTheFiguresAndCountsTheRun) {
  const Endpoint route = udp_route("198.51.100.1:40000");
  paths_save(route, 4, 5e8, 20.0);
  paths_save(route, 16, 2e9, 0.25);
  const PathMap map = paths_load();
  ASSERT_EQ(map.size(), 1u);
  const PathRecord& r = map.at("udp:198.51.100.1:40000");
  EXPECT_EQ(r.rate, 2e9);
  EXPECT_EQ(r.min_rtt_ms, 0.25);
  EXPECT_EQ(r.lanes, 16u);
  EXPECT_EQ(r.runs, 2u);
}

TEST_F(RouteMemoryTest, FileModeIsTheUsualOneUnderTheUmask) {
  // The usual mode is 0666 with the umask's bits taken away, so 022 gives 0644.
  const Endpoint route = udp_route("198.51.100.1:40000");
  {
    const test::ScopedUmask mask(022);
    paths_save(route, 4, 5e8, 0);
    EXPECT_EQ(test::mode_of(file()), 0644u);
  }
  {
    // This save replaces the 0644 file from the first half. Getting 0666 shows that the mode
    // follows the current umask and is not copied from the old file.
    const test::ScopedUmask mask(0);
    paths_save(route, 4, 5e8, 0);
    EXPECT_EQ(test::mode_of(file()), 0666u);
  }
}

// NaN is in the list because comparisons with it are false: a test for `rate <= 0` would let it
// through, so a save has to ask for a rate above zero.
TEST_F(RouteMemoryTest, ANonPositiveRateLeavesTheFileAlone) {
  for (const double rate : {0.0, -5.0, std::nan("")}) {
    paths_save(udp_route("198.51.100.1:40000"), 4, rate, 1.0);
    EXPECT_FALSE(test::exists(folder())) << rate << ": not even the folder is made";
  }
  // The planted text is compact while a save writes indented text, so even a rewrite with the same
  // figures would show up in the comparison.
  const std::string text = record_text("udp:198.51.100.1:40000", 7e7, 1);
  write_file_text(text);
  for (const double rate : {0.0, -5.0, std::nan("")}) {
    paths_save(udp_route("198.51.100.1:40000"), 4, rate, 1.0);
    EXPECT_EQ(test::read_text(file()), text) << rate;
  }
}

// One flaw makes the whole file read as empty; a bad record is not dropped on its own. Unknown
// members are tolerated, but missing, repeated or mistyped ones are not. Numbers must fit their
// type: `runs` may be 4294967295, and 4294967296 is refused rather than wrapped to 0.
TEST_F(RouteMemoryTest, LoadAcceptsOnlyTheExactFormat) {
  const std::string k = "\"udp:1.2.3.4:5\"";
  const std::string good = R"({"rate":1e6,"min_rtt_ms":2.5,"lanes":4,"updated":7,"runs":3})";
  struct Case {
    const char* why;
    std::string text;
    size_t records;  // 0: the whole file reads as empty
  };
  const std::vector<Case> cases = {
      {"a record", "{" + k + ":" + good + "}", 1},
      {"white space around", " \n{ " + k + " : " + good + " }\n\t", 1},
      {"integer rates", "{" + k + R"(:{"rate":5,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1}})", 1},
      {"unknown members skipped",
       "{" + k + R"(:{"x":[null,{"y":"z"}],"rate":1.5,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1}})", 1},
      {"largest runs", "{" + k + R"(:{"rate":1,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":4294967295}})", 1},
      {"two routes", "{" + k + ":" + good + R"(,"udp:1.2.3.4:6":)" + good + "}", 2},
      {"empty object", "{}", 0},
      {"empty file", "", 0},
      {"an array", "[]", 0},
      {"null", "null", 0},
      {"record without runs", "{" + k + R"(:{"rate":1,"min_rtt_ms":0,"lanes":4,"updated":7}})", 0},
      {"negative lanes", "{" + k + R"(:{"rate":1,"min_rtt_ms":0,"lanes":-1,"updated":7,"runs":1}})", 0},
      {"negative updated", "{" + k + R"(:{"rate":1,"min_rtt_ms":0,"lanes":4,"updated":-7,"runs":1}})", 0},
      {"runs beyond u32", "{" + k + R"(:{"rate":1,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":4294967296}})", 0},
      {"fractional lanes", "{" + k + R"(:{"rate":1,"min_rtt_ms":0,"lanes":4.5,"updated":7,"runs":1}})", 0},
      {"null rate", "{" + k + R"(:{"rate":null,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1}})", 0},
      {"record is a list", "{" + k + ":[]}", 0},
      {"member twice in a record",
       "{" + k + R"(:{"rate":1,"rate":2,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1}})", 0},
      {"trailing text", "{" + k + ":" + good + "} x", 0},
      {"cut short", "{" + k + ":" + good, 0},
      {"invalid UTF-8 in a skipped member",
       "{" + k + R"(:{"x":"\xff","rate":1,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1}})", 0},
      {"invalid UTF-8 in a key", "{\"udp:\xc3\":" + good + "}", 0},
  };
  for (const Case& c : cases) {
    write_file_text(c.text);
    EXPECT_EQ(paths_load().size(), c.records) << c.why;
  }
  // The table only counts records. Here the five figures all differ, so a value read into the
  // wrong field would be noticed.
  write_file_text("{" + k + ":" + good + "}");
  const PathRecord r = paths_load().at("udp:1.2.3.4:5");
  EXPECT_EQ(r.rate, 1e6);
  EXPECT_EQ(r.min_rtt_ms, 2.5);
  EXPECT_EQ(r.lanes, 4u);
  EXPECT_EQ(r.updated, 7u);
  EXPECT_EQ(r.runs, 3u);
}

// Unlike the engine's other records, the later of two records under one route wins.
TEST_F(RouteMemoryTest, ALaterRecordUnderTheSameRouteWins) {
  // The repeated route is not adjacent to its first record, and the map still ends with two
  // entries. The later record replaces the earlier one whole: runs is 9, not 1 + 9. This differs
  // from a member repeated inside one record, which voids the file.
  write_file_text(R"({"udp:1.2.3.4:5":{"rate":1,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1},)"
                  R"("udp:1.2.3.4:6":{"rate":3,"min_rtt_ms":0,"lanes":4,"updated":7,"runs":1},)"
                  R"("udp:1.2.3.4:5":{"rate":2,"min_rtt_ms":0,"lanes":8,"updated":7,"runs":9}})");
  const PathMap map = paths_load();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("udp:1.2.3.4:5").rate, 2);
  EXPECT_EQ(map.at("udp:1.2.3.4:5").runs, 9u);
}

// A file that does not load counts as an empty map, so the save starts afresh: nothing is salvaged
// from the old text, and the new route begins at one run.
TEST_F(RouteMemoryTest, ABrokenFileIsReplacedByTheNextSave) {
  const std::vector<std::string> broken = {
      "[]",
      "null",
      R"({"udp:1.2.3.4:5":{"rate":1,"min_rtt_ms":0,"lanes":4,"updated":7}})",
      R"({"udp:1.2.3.4:5":{"rate":1,"min_rtt_ms":0,"lanes":-1,"updated":7,"runs":1}})",
  };
  for (const std::string& text : broken) {
    write_file_text(text);
    paths_save(udp_route("198.51.100.1:40000"), 4, 5e8, 0);
    const PathMap map = paths_load();
    ASSERT_EQ(map.size(), 1u) << text;
    EXPECT_EQ(map.begin()->first, "udp:198.51.100.1:40000") << text;
    EXPECT_EQ(map.begin()->second.runs, 1u) << text;
  }
}

// Seven days are 7 x 86,400 = 604,800 seconds. A record of exactly that age is still fresh, and
// one second more makes it stale. A rate that is not positive is not fresh at any age.
TEST_F(RouteMemoryTest, ARecordIsFreshForSevenDaysAndWhenFromTheFuture) {
  const std::string key = "udp:1.2.3.4:5";
  constexpr uint64_t kSaved = 1'700'000'000;
  struct Case {
    const char* why;
    std::string text;
    uint64_t now;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"just saved", record_text(key, 4e7, kSaved), kSaved, true},
      {"604,800 s old", record_text(key, 4e7, kSaved), kSaved + 604'800, true},
      {"604,801 s old", record_text(key, 4e7, kSaved), kSaved + 604'801, false},
      {"saved in the future", record_text(key, 4e7, kSaved), kSaved - 1'000'000, true},
      {"rate 0", record_text(key, 0, kSaved), kSaved, false},
      {"negative rate", record_text(key, -1, kSaved), kSaved, false},
      {"another route", record_text("udp:1.2.3.4:6", 4e7, kSaved), kSaved, false},
      {"broken file", "{", kSaved, false},
  };
  for (const Case& c : cases) {
    write_file_text(c.text);
    // Passing `now` makes the ages exact. Both times are unsigned, so for the record from the
    // future a bare `now - updated` would wrap to a huge age and look stale; the lookup has to
    // treat it as fresh.
    const RouteRate r = paths_lookup_rate(key, c.now);
    EXPECT_EQ(r.fresh, c.fresh) << c.why;
    // The rate is only meaningful together with `fresh`, so it is not checked for the other rows.
    if (c.fresh) {
      EXPECT_EQ(r.rate, 4e7) << c.why;
    }
  }
  // Against the system clock: a record saved just now is fresh.
  paths_save(udp_route("1.2.3.4:5"), 4, 4e7, 0);
  EXPECT_TRUE(paths_lookup_rate(key).fresh);
}

// Settings as a session starts them, after route memory read a record of `rate` for
// the route, saved `age` seconds before now.
TransferSettings applied(double rate, uint64_t age, const TransferSettings& settings,
                         const fs::path& folder) {
  // One fixed time serves both the record and the call, so the age is exactly `age` seconds
  // however slowly the test runs.
  constexpr uint64_t kNow = 1'800'000'000;
  fs::create_directories(folder);
  test::write_text(folder / "paths.json", record_text("udp:203.0.113.7:40000", rate, kNow - age));
  return apply_route_memory(udp_route("203.0.113.7:40000"), settings, kNow);
}

// The steps use a strict comparison. 1.5e9 bytes/s x 8 bits is 12 Gbit/s and still gets 4 lanes;
// one byte per second more gets 8. In the same way 3e9 gets 8 and 3e9 + 1 gets 16. A stale or zero
// rate leaves the default of 4.
TEST_F(RouteMemoryTest, AFreshRateChoosesFourEightOrSixteenLanes) {
  struct Case {
    double rate;
    uint64_t age;
    uint64_t lanes;
  };
  const std::vector<Case> cases = {
      {1e3, 0, 4},
      {1.5e9, 0, 4},  // 12 Gbit/s
      {1.5e9 + 1, 0, 8},
      {3e9, 0, 8},  // 24 Gbit/s
      {3e9 + 1, 0, 16},
      {1e12, 0, 16},  // beyond 1,024 lanes' worth: still 16
      {1e12, 604'801, 4},  // stale
      {0, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applied(c.rate, c.age, TransferSettings{}, folder()).lanes, c.lanes) << c.rate << " " << c.age;
  }
  // Without any record.
  std::filesystem::remove(file());
  EXPECT_EQ(apply_route_memory(udp_route("203.0.113.7:40000"), TransferSettings{}).lanes, 4u);
}

// The start rate is three quarters of the remembered rate, then capped: 4e7 gives 3e7, and 1e9
// gives 7.5e8, cut to the max_rate of 1e8. The cap comes after the three quarters, otherwise the
// second row would start at 7.5e7. A start rate that is already higher is not lowered.
TEST_F(RouteMemoryTest, AFreshRateSetsTheExpectedAndStartRates) {
  TransferSettings base;
  base.max_rate = 1e8;
  base.start_rate = 2e6;
  // The row's rate of 4e9 would choose 16 lanes by itself. A lane count set to 2 is kept, while
  // the expected and start rates are still taken from the record.
  TransferSettings two_lanes = base;
  two_lanes.lanes = 2;
  // The flag holds back only the start rate; expect_rate is still filled in from the record.
  TransferSettings keep = base;
  keep.keep_start_rate = true;
  TransferSettings fast_start = base;
  fast_start.start_rate = 5e7;
  // A NaN ceiling must not spread through the capping into the expected and start rates, so it has
  // to act as no ceiling.
  TransferSettings no_ceiling = base;
  no_ceiling.max_rate = std::nan("");
  struct Case {
    const char* why;
    TransferSettings settings;
    double rate;
    uint64_t age;
    // nullopt means that no usable record was found and the expected rate stays unset.
    std::optional<double> expect;
    double start;
    uint64_t lanes;
  };
  const std::vector<Case> cases = {
      {"three quarters of the rate", base, 4e7, 0, 4e7, 3e7, 4},
      {"capped by max_rate", base, 1e9, 0, 1e8, 1e8, 4},
      {"a higher start rate stays", fast_start, 4e7, 0, 4e7, 5e7, 4},
      {"lane count kept", two_lanes, 4e9, 0, 1e8, 1e8, 2},
      {"start rate kept", keep, 4e7, 0, 4e7, 2e6, 4},
      {"NaN max_rate counts as none", no_ceiling, 4e7, 0, 4e7, 3e7, 4},
      {"stale", base, 4e7, 604'801, std::nullopt, 2e6, 4},
  };
  for (const Case& c : cases) {
    const TransferSettings out = applied(c.rate, c.age, c.settings, folder());
    EXPECT_EQ(out.expect_rate, c.expect) << c.why;
    EXPECT_EQ(out.start_rate, c.start) << c.why;
    EXPECT_EQ(out.lanes, c.lanes) << c.why;
  }
}

// A save that fails leaves no temporary file behind and the old state as it was.
TEST_F(RouteMemoryTest, AFailedSaveLeavesNoTemporaryFile) {
  fs::create_directories(file());  // a folder where the file goes: the rename fails
  paths_save(udp_route("198.51.100.1:40000"), 4, 5e8, 0);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(strays().empty());
}

// Each step of a save failing in turn: the file keeps the old record whole (the new one
// once only the folder's flush failed) and no temporary stays.
TEST_F(RouteMemoryTest, EachFailedStepOfASaveKeepsAWholeFile) {
  const Endpoint route = udp_route("198.51.100.1:40000");
  // The first lambda lays down the old record, the second is the save that runs into the fault,
  // and the third examines what is left. The explicit times 1000 and 2000 tell the two records
  // apart.
  const size_t runs = test::for_each_save_fault(
      [&] {
        std::error_code ec;
        // Each round starts without a file, so the first save gives one run again and the counts
        // checked below hold for each fault.
        fs::remove(file(), ec);
        paths_save(route, 4, 1e6, 0, 1000);
      },
      [&] { paths_save(route, 8, 2e6, 0, 2000); },
      [&](const SaveFault& fault) {
        const PathMap map = paths_load();
        ASSERT_EQ(map.count("udp:198.51.100.1:40000"), 1u);
        const PathRecord& kept = map.at("udp:198.51.100.1:40000");
        // The second open and fsync are the folder's, after the rename.
        const bool flush_failed = (fault.step == SaveStep::kOpen || fault.step == SaveStep::kFsync) && fault.nth == 2;
        // A save that fails before the rename leaves the old record at time 1000 with one run.
        // Once the rename is done the new record is in place, at time 2000 with two runs, even
        // though the save still reports a failure.
        EXPECT_EQ(kept.updated, flush_failed ? 2000u : 1000u);
        EXPECT_EQ(kept.runs, flush_failed ? 2u : 1u);
        EXPECT_TRUE(strays().empty());
      });
  // Guards against passing without having tried a fault. The number also changes when a save gains
  // or loses a step, which is the moment to look at the expectations above again.
  EXPECT_EQ(runs, 6u);
}

// ---------------------------------------------------------------------------------------
// Halves that run in a fresh copy of this program.

constexpr const char* kSaverEnv = "TARLUME_ROUTE_SAVER";
constexpr const char* kTraceEnv = "TARLUME_ROUTE_TRACE";
constexpr int kSaves = 200;
constexpr int kManyRoutes = 500;

// One of the concurrent savers: waits for its standard input to close (the gate that
// lets both start together), then saves kSaves times on a few routes of its own, with
// rates whose texts differ in length so that a mixed file could not pass for whole.
TEST(RouteMemorySaver, DISABLED_SavesManyTimes) {
  const char* which = std::getenv(kSaverEnv);
  if (which == nullptr) GTEST_SKIP() << "runs only as a child of the concurrency test";
  char byte = 0;
  // read returns 0 once the last write end of the pipe is closed. Nothing is written to the pipe,
  // so the call simply blocks until then.
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  // Saver 0 uses ports 40000 to 40006 and saver 1 uses 40100 to 40106, so the two share the file
  // but not a key.
  const int base = 40000 + 100 * std::atoi(which);
  int broken = 0;
  for (int i = 0; i < kSaves; ++i) {
    // Each third rate takes a much larger step: i = 3 gives 1e6 + 3 x 1234.5678 x 1e4 =
    // 38,037,034, while i = 4 gives 1,004,938.2712.
    const double rate = 1e6 + i * 1234.5678 * (i % 3 == 0 ? 1e4 : 1);
    paths_save(udp_route("127.0.0.1:" + std::to_string(base + i % 7)), 4 + i % 5, rate, i * 0.1);
    // The parent plants 500 routes and a save writes the whole map, so an empty result means that
    // the file was caught in a broken state.
    if (paths_load().empty()) ++broken;
  }
  EXPECT_EQ(broken, 0);
}

TEST_F(RouteMemoryTest, ConcurrentSaversNeverLeaveABrokenFile) {
  // Many routes make each save's write long enough for two savers to overlap in it.
  std::string many = "{";
  for (int i = 0; i < kManyRoutes; ++i) {
    if (i > 0) many += ',';
    // The index is spread over two octets to keep the keys distinct beyond 255: i = 300 gives
    // 10.0.1.44.
    many += "\"udp:10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
            R"(:9":{"rate":125000000.0,"min_rtt_ms":1.5,"lanes":4,"updated":1700000000,"runs":1})";
  }
  write_file_text(many + "}");
  // The planted text has to load to begin with, or the first reads below would count as broken
  // through a mistake in the text itself.
  ASSERT_EQ(paths_load().size(), static_cast<size_t>(kManyRoutes));

  int gate[2];
  // Close-on-exec matters for the write end: a saver that inherited a copy would keep its own
  // standard input open and wait for ever.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  UniqueFd gate_in(gate[0]);
  UniqueFd gate_out(gate[1]);
  // Tracing on: a save that failed (a rename whose file another saver took) says so.
  const UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  std::vector<pid_t> savers;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = test::spawn_self({.test = "RouteMemorySaver.DISABLED_SavesManyTimes",
                                        .env = {std::string(kSaverEnv) + "=" + std::to_string(k), "TARLUME_DEBUG=1"},
                                        .drop_debug = true,
                                        .in = gate_in.get(),
                                        .err = err.get()});
    ASSERT_GT(pid, 0);
    savers.push_back(pid);
  }
  gate_out.reset();  // both savers go

  // Reads the file for as long as a saver runs: once it exists it must always hold a
  // whole map. The deadline only stops a hung saver.
  const uint64_t deadline = clock_now_ns() + 300 * uint64_t{1'000'000'000};
  uint64_t reads = 0;
  uint64_t broken = 0;
  std::vector<pid_t> running = savers;
  std::vector<int> statuses;
  while (!running.empty()) {
    if (clock_now_ns() > deadline) {
      for (const pid_t pid : running) ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the savers ran past five minutes";
      break;
    }
    if (test::exists(file())) {
      ++reads;
      if (paths_load().empty()) ++broken;
    }
    // WNOHANG returns at once while a saver still runs, so the reading goes on between checks.
    // erase already yields the next position, which is why only the other branch advances.
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        statuses.push_back(status);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Only savers killed at the deadline are still listed here. They are reaped with a blocking
  // wait, and their statuses are left out since the failure is already recorded.
  for (const pid_t pid : running) ::waitpid(pid, nullptr, 0);
  // Exit status 0 also carries the savers' own verdict, because a failed expectation in a child
  // makes it exit with another status.
  for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(broken, 0u) << "of " << reads << " reads";
  // Seeking to the end gives the size of the captured output, and pread then reads from offset 0
  // regardless of the file position shared with the children.
  std::string said(static_cast<size_t>(::lseek(err.get(), 0, SEEK_END)), '\0');
  (void)!::pread(err.get(), said.data(), said.size(), 0);
  EXPECT_EQ(said.find("history not saved"), std::string::npos) << said.substr(0, 2000);
  const PathMap map = paths_load();
  EXPECT_FALSE(map.empty());
  // Loose limits, since exact counts depend on how the savers interleave. One route is saved at
  // most 29 times (200 saves over 7 ports), so a count above 200 would mean garbled figures.
  for (const auto& [key, record] : map) {
    EXPECT_GE(record.runs, 1u) << key;
    EXPECT_LE(record.runs, static_cast<uint32_t>(kSaves)) << key;
  }
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// Saves into the state folders named in the environment with tracing on, each of
// which fails in its own way.
TEST(RouteMemoryTracer, DISABLED_SavesIntoBrokenFolders) {
  const char* spec = std::getenv(kTraceEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as a child of the trace test";
  const std::string text(spec);
  // The parent joins exactly two folders with a bar, so splitting at the first one is enough,
  // provided that the first path holds none itself.
  const size_t bar = text.find('|');
  for (const std::string& home : {text.substr(0, bar), text.substr(bar + 1)}) {
    ::setenv("XDG_STATE_HOME", home.c_str(), 1);
    // A failed save is only traced and does not throw, so the loop still reaches the second
    // folder.
    paths_save(udp_route("198.51.100.1:40000"), 4, 5e8, 0);
  }
}

TEST_F(RouteMemoryTest, AFailedSaveSaysWhyWhenTracing) {
  // The two folders fail at opposite ends of a save: here the state folder cannot be made, and in
  // `taken` the finished file cannot be renamed over a folder.
  const fs::path blocked = dir_.path() / "blocked";  // "tarlume" is a file here
  fs::create_directories(blocked);
  test::write_text(blocked / "tarlume", "x");
  const fs::path taken = dir_.path() / "taken";  // paths.json is a folder here
  fs::create_directories(taken / "tarlume" / "paths.json");

  const UniqueFd err(::memfd_create("stderr", MFD_CLOEXEC));
  const pid_t pid = test::spawn_self(
      {.test = "RouteMemoryTracer.DISABLED_SavesIntoBrokenFolders",
       .env = {std::string(kTraceEnv) + "=" + blocked.string() + "|" + taken.string(), "TARLUME_DEBUG=1"},
       .drop_debug = true,
       .err = err.get()});
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting for the child to exit first ensures that its trace output is complete before it is
  // read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string text(static_cast<size_t>(::lseek(err.get(), 0, SEEK_END)), '\0');
  (void)!::pread(err.get(), text.data(), text.size(), 0);

  // Matched only up to the colon, so the system's reason for this failure is left open. The
  // leading "] " ties the message to the end of the trace prefix without fixing what the prefix
  // holds.
  const std::string cannot = "] history not saved: cannot create " + (blocked / "tarlume").string() + ": ";
  EXPECT_NE(text.find(cannot), std::string::npos) << text;
  // Renaming a file onto a folder fails with EISDIR, so here the reason is known and the line is
  // compared to its end.
  const std::string replacing = "] history not saved: replacing " + (taken / "tarlume" / "paths.json").string() +
                                ": " + std::strerror(EISDIR) + "\n";
  EXPECT_NE(text.find(replacing), std::string::npos) << text;
}

}  // namespace
}  // namespace route_memory_test
}  // namespace tarlume
