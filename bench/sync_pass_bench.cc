// The folder pass's listing, pruning and snapshot beside their baselines, in one run:
//
//   list      list_server_tree of 100,000 entries (100 pages) from the sync test peer over
//             loopback http, then curl fetching the same 100 URLs on one connection;
//             seconds of each and ours over curl's (goal: at most 1.5).
//   prune     prune_stale_synced_rows of 100,000 rows of which 50,000 are stale, beside a
//             bare SQLite loop deleting the same rows in one transaction with its
//             statement prepared once (goal: at most 1.2).
//   snapshot  SyncContext::snapshot of one server with 50 folders and 10,000 problems,
//             beside a bare SQLite open and the same queries, every column read
//             (goal: at most 2).
// Each figure is the median of the rounds. The peer walks and sorts its whole folder for
// every page, so both sides of the list figure carry that cost.
//
//   build/release/bench/sync_pass_bench [--rounds 3] [--entries 100000] [--no-list]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "sync/pass/server_tree.h"
#include "sync/pass/sync_context.h"
#include "sync/remote/sync_client.h"
#include "sync/store/folder_rows.h"
#include "sync/store/problem_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/sql_db.h"
#include "sync/store/state_db.h"
#include "sync/store/synced_files.h"
#include "tests/peer/sync_peer.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Callable from any depth, including inside a timed lambda. std::exit unwinds no stack, so locals
// such as the peer or an open database are not destroyed and main's removal of the scratch folder
// is not reached.
void die(const std::string& what) {
  std::fprintf(stderr, "sync_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

// The clock stops only after `run` has returned, so whatever the lambda destroys on its way out is
// counted. Results that should be freed off the clock have to live outside it.
double seconds_of(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return bench::ms_since(t0) / 1000.0;
}

// The first match wins. The loop stops one short of the end, so a name given last, with no value
// after it, yields the fallback. Text that is not a number reads as 0 and is raised to 1, which
// keeps at least one round for the medians.
int int_arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// Without the create flag the file must already exist, so a StateDb has to have made it first.
// Foreign keys, the synchronous level and the busy timeout belong to the connection and not to the
// file, so they are set on each open. The caller closes the handle.
sqlite3* bare_open(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) die("open");
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
                       "PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    die("pragmas");
  }
  return db;
}

// Leaves one server, srv-bench, and folders fld-0 up to fld-(folders - 1); the benches below use
// these ids as literals, so they must change together.
StateDb fresh_db(const fs::path& path, int folders) {
  // A leftover -wal or -shm must not be paired with the new file, so all three go. Earlier
  // connections to this path have to be closed by now. Removing a file that is absent is no error,
  // which covers the first round.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.native() + suffix);
  Result<StateDb> db = open_state_db(path);
  if (!db.ok()) die(db.error().text());
  ServerRow s;
  s.id = "srv-bench";
  s.host = "bench.example";
  if (!upsert_server_row(*db, s).ok()) die("server row");
  for (int i = 0; i < folders; ++i) {
    FolderRow f;
    f.id = "fld-" + std::to_string(i);
    f.server_id = s.id;
    f.label = "Folder " + std::to_string(i);
    if (!save_folder(*db, f).ok()) die("folder row");
  }
  return std::move(db).value();
}

// ---- list ----
void bench_list(int entries, int rounds, const fs::path& dir) {
  // Rounded up to pages of 1,000: 100,000 entries make 100 pages, 100,001 make 101.
  const int pages = (entries + 999) / 1000;
  testpeer::SyncPeerOptions options;
  // Room for each page of each round to be asked for twice, by the client and by curl, on one
  // connection: 100 pages and 3 rounds give 610, ten of them spare.
  options.https.keep_alive_max = static_cast<size_t>(pages) * static_cast<size_t>(rounds) * 2 + 10;
  testpeer::SyncPeer peer(options);
  const fs::path root = dir / "root";
  for (int i = 0; i < entries; ++i) {
    // Entry 0, 1000, 2000 and so on makes the folder that it and the next 999 share, so f1999.jpg
    // lands in d1. The temporary stream creates an empty file and closes it at once.
    if (i % 1000 == 0) fs::create_directories(root / ("d" + std::to_string(i / 1000)));
    std::ofstream(root / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".jpg"));
  }
  peer.add_root("r1", root);
  const std::string token = peer.add_device("dev-bench");
  const SyncClient client = *SyncClient::make(peer.origin(), token, user_agent_text());
  const SyncRemote& remote = client;
  CancelFlag cancel{false};
  size_t listed = 0;
  std::vector<double> ours, curl;
  for (int r = 0; r < rounds; ++r) {
    // The peer's log keeps growing over the rounds, so the position before this listing marks
    // where its own requests begin.
    const size_t before = peer.requests_of(testpeer::SyncRoute::List).size();
    ours.push_back(seconds_of([&] {
      Result<ServerTree> tree = list_server_tree(remote, "r1", "", cancel);
      if (!tree.ok()) die(tree.error().text());
      // Only the count leaves the lambda; the tree is freed inside it, so that cost is part of our
      // time.
      listed = tree->entries.size();
    }));
    // The paging part of each URL is known only once the listing has run, so curl replays the
    // logged targets and therefore always goes second.
    const std::vector<testpeer::SyncPeerRequest> asked = peer.requests_of(testpeer::SyncRoute::List);
    const fs::path config = dir / "curl.conf";
    {
      // The enclosing block closes the stream, which flushes the file before curl reads it.
      std::ofstream c(config);
      c << "header = \"Authorization: Bearer " << token << "\"\n";
      for (size_t i = before; i < asked.size(); ++i) {
        // curl pairs each output with one url; with a single output line the later bodies would go
        // to stdout.
        c << "url = \"" << peer.origin() << asked[i].target << "\"\noutput = \"/dev/null\"\n";
      }
    }
    const bench::MeasuredRun run = bench::run_measured({"curl", "-s", "-K", config.string()});
    if (run.exit != 0) die("curl failed");
    curl.push_back(run.seconds);
  }
  const double o = bench::median(ours);
  const double c = bench::median(curl);
  std::printf("list      %zu entries, %d pages: list_server_tree %.3f s   curl %.3f s   ratio %.2f (goal <= 1.5)\n",
              listed, pages, o, c, o / c);
}

// ---- prune ----
constexpr const char* kDelete = "DELETE FROM synced_files WHERE folder_id = ?1 AND rel_path = ?2";

// One transaction around all the inserts, so the fill pays for one commit and not one per row.
// Paths fall in groups of 100: row 1234 becomes p/12/f1234. Folder fld-0 must exist already.
void fill_rows(StateDb& db, int rows) {
  Result<SqlTransaction> tx = SqlTransaction::begin(db, SqlTransaction::Kind::kImmediate);
  if (!tx.ok()) die("begin");
  for (int i = 0; i < rows; ++i) {
    if (!save_synced_file(db, new_synced_row("fld-0", "p/" + std::to_string(i / 100) + "/f" + std::to_string(i), false, 1)).ok()) {
      die("fill");
    }
  }
  if (!tx->commit().ok()) die("commit");
}

// Pruning uses up its rows, so each side of each round gets a newly filled database of the same
// content.
void bench_prune(int rows, int rounds, const fs::path& dir) {
  const fs::path path = dir / "prune.db";
  std::vector<double> ours, bare;
  size_t kept = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      {
        StateDb filled = fresh_db(path, 1);
        fill_rows(filled, rows);
      }
      // Reopened as the loop's side is: the last close moved the log into the file.
      Result<StateDb> reopened = open_state_db(path);
      if (!reopened.ok()) die(reopened.error().text());
      StateDb db = std::move(reopened).value();
      Result<std::vector<SyncedFileRow>> loaded = load_synced_files(db, "fld-0");
      if (!loaded.ok()) die("load");
      std::vector<LocalEntry> local;
      // Every second row, from index 0, still has a local file; the odd ones are stale. Of 5 rows,
      // 0, 2 and 4 stay and 1 and 3 go. The loop's side below collects the odd indexes to match.
      for (size_t i = 0; i < loaded->size(); i += 2) {
        LocalEntry e;
        e.rel_path = (*loaded)[i].rel_path;
        local.push_back(std::move(e));
      }
      // The kept rows are freed after the clock stops, as the pass keeps them.
      Result<std::vector<SyncedFileRow>> left = std::vector<SyncedFileRow>{};
      ours.push_back(seconds_of([&] {
        // The loaded rows are moved in, so they must not be read after this call.
        left = prune_stale_synced_rows(db, "fld-0", true, std::move(*loaded), local, {});
        if (!left.ok()) die(left.error().text());
        kept = left->size();
      }));
    }
    {
      // Declared outside the block because the paths are needed after the StateDb that loaded them
      // has closed; it closes before the bare open, as on the other side.
      std::vector<std::string> stale;
      {
        StateDb db = fresh_db(path, 1);
        fill_rows(db, rows);
        Result<std::vector<SyncedFileRow>> loaded = load_synced_files(db, "fld-0");
        if (!loaded.ok()) die("load");
        for (size_t i = 1; i < loaded->size(); i += 2) stale.push_back((*loaded)[i].rel_path);
      }
      sqlite3* db = bare_open(path);
      // The single prepare and finalize are timed with the deletes, while opening and closing the
      // connection are not.
      bare.push_back(seconds_of([&] {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, kDelete, -1, &st, nullptr) != SQLITE_OK) die("prepare");
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const std::string& p : stale) {
          sqlite3_bind_text(st, 1, "fld-0", 5, SQLITE_STATIC);
          // SQLITE_STATIC makes no copy, so the text must stay in place until the step is done;
          // `stale` is not touched during the loop.
          sqlite3_bind_text(st, 2, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
          if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
          // A statement that has been stepped must be reset before new values can be bound to it.
          sqlite3_reset(st);
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("commit");
        sqlite3_finalize(st);
      }));
      sqlite3_close(db);
    }
  }
  const double o = bench::median(ours);
  const double b = bench::median(bare);
  std::printf("prune     %d rows, %zu kept: prune_stale_synced_rows %.1f ms   bare loop %.1f ms   ratio %.2f (goal <= 1.2)\n",
              rows, kept, o * 1e3, b * 1e3, o / b);
}

// ---- snapshot ----
size_t read_all(sqlite3* db, const char* sql, const char* bind) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  if (bind != nullptr) sqlite3_bind_text(st, 1, bind, -1, SQLITE_STATIC);
  size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        bytes += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                             static_cast<size_t>(sqlite3_column_bytes(st, c)))
                     .size();
      } else {
        bytes += static_cast<size_t>(sqlite3_column_int64(st, c) & 1);
      }
    }
  }
  sqlite3_finalize(st);
  return bytes;
}

void bench_snapshot(int rounds, const fs::path& dir) {
  constexpr int kFolders = 50;
  constexpr int kProblems = 10'000;
  const fs::path path = dir / "snapshot.db";
  {
    StateDb db = fresh_db(path, kFolders);
    Result<SqlTransaction> tx = SqlTransaction::begin(db, SqlTransaction::Kind::kImmediate);
    if (!tx.ok()) die("begin");
    for (int i = 0; i < kProblems; ++i) {
      // Spread evenly, 10,000 problems over 50 folders give 200 each. Below, every third one is a
      // conflict: 3,334 of them, against 6,666 failed transfers.
      const std::string folder = "fld-" + std::to_string(i % kFolders);
      const std::string rel = "dir/file-" + std::to_string(i);
      ProblemRecord p;
      p.server_id = "srv-bench";
      p.folder_id = folder;
      p.rel_path = rel;
      p.kind = i % 3 == 0 ? ProblemKind::Conflict : ProblemKind::TransferFailed;
      p.title = rel;
      p.detail = "could not send";
      if (!record_problem(db, p, 1'766'000'000 + i).ok()) die("problem");
    }
    if (!tx->commit().ok()) die("commit");
  }
  SyncContext context;
  // The context gets the path and not a connection, and the StateDb that filled the file has
  // closed by here.
  context.state_db_path = path;
  for (int i = 0; i < kFolders; ++i) context.set_waiting("fld-" + std::to_string(i), 1, 2, 3);
  std::vector<double> ours, bare;
  constexpr int kCalls = 20;
  for (int r = 0; r < rounds; ++r) {
    // Each sample is the mean of 20 calls, so the figures are per snapshot.
    ours.push_back(seconds_of([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!context.snapshot().ok()) die("snapshot");
      }
    }) / kCalls);
    bare.push_back(seconds_of([&] {
      for (int i = 0; i < kCalls; ++i) {
        sqlite3* db = bare_open(path);
        read_all(db, "SELECT * FROM servers ORDER BY created_unix ASC", nullptr);
        read_all(db, "SELECT * FROM folders WHERE server_id = ?1 ORDER BY label ASC", "srv-bench");
        // The joined string is a temporary that lives until the whole call has ended, so its
        // c_str() stays valid while the query runs.
        read_all(db, (std::string(kProblemColumns) + "FROM problems WHERE server_id = ?1 ORDER BY created_unix DESC, id DESC").c_str(),
                 "srv-bench");
        sqlite3_close(db);
      }
    }) / kCalls);
  }
  const double o = bench::median(ours);
  const double b = bench::median(bare);
  std::printf("snapshot  %d folders, %d problems: snapshot %.2f ms   bare queries %.2f ms   ratio %.2f (goal <= 2)\n",
              kFolders, kProblems, o * 1e3, b * 1e3, o / b);
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  using namespace tarlume;
  // Line buffering shows each result as its part finishes, even through a pipe. It has to be set
  // before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = int_arg(argc, argv, "--rounds", 3);
  // Also the number of rows for the prune part, so it matters with --no-list too.
  const int entries = int_arg(argc, argv, "--entries", 100'000);
  const fs::path dir = fs::temp_directory_path() / ("tarlume-pass-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  bool list = true;
  for (int i = 1; i < argc; ++i) list = list && std::strcmp(argv[i], "--no-list") != 0;
  if (list) bench_list(entries, rounds, dir);
  bench_prune(entries, rounds, dir);
  bench_snapshot(rounds, dir);
  // With an error code the removal does not throw. The goals are only printed; missing one does
  // not change the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
