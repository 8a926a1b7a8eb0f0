// state.db's synced-file rows, file-backed, beside a bare SQLite C loop with its
// statement prepared once, in the same run: 100,000 save_synced_file in autocommit, the
// same in one transaction, and load_synced_files of 100,000 rows (the loop building the
// same rows). Prints the median rows per second of both and the median of the ratios
// of runs made side by side.
// Goal: at most 1.15 x the loop.
//
//   taskset -c 6,7 build/release/bench/state_db_bench [--iterations 3] [--rows 100000]
#include <sqlite3.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"
#include "sync/store/synced_files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

void die(const char* what) {
  std::fprintf(stderr, "state_db_bench: %s\n", what);
  std::exit(1);
}

std::vector<SyncedFileRow> make_rows(int count) {
  std::vector<SyncedFileRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string rel = "photos/" + std::to_string(i / 100) + "/img_" + std::to_string(i) + ".jpg";
    SyncedFileRow r = new_synced_row("fld-bench", rel, false, 1'766'000'000);
    r.size = 1'000'000 + i;
    r.local_mtime = 1'765'000'000 + i;
    r.remote_version = "v" + std::to_string(i % 7);
    r.blake3 = std::string(64, static_cast<char>('a' + i % 6));
    rows.push_back(std::move(r));
  }
  return rows;
}

// A fresh state.db with the server and folder the rows hang on.
StateDb fresh_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.native() + suffix);
  Result<StateDb> db = open_state_db(path);
  if (!db.ok()) die(db.error().text().c_str());
  ServerRow s;
  s.id = "srv-bench";
  FolderRow f;
  f.id = "fld-bench";
  f.server_id = "srv-bench";
  if (!upsert_server_row(*db, s).ok() || !save_folder(*db, f).ok()) die("setting up");
  return std::move(db).value();
}

// The bare loop's connection: the same file and settings, no layer.
sqlite3* bare_db(const fs::path& path) {
  StateDb made = fresh_db(path);  // the schema; closed again before the loop's own open
  made = StateDb();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    die("open");
  }
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
                       "PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    die("pragmas");
  }
  return db;
}

void bare_insert(sqlite3* db, const std::vector<SyncedFileRow>& rows) {
  sqlite3_stmt* st = nullptr;
  const int prepared =
      sqlite3_prepare_v2(db, kSaveSyncedFileSql.data(), static_cast<int>(kSaveSyncedFileSql.size()), &st, nullptr);
  if (prepared != SQLITE_OK) {
    die("prepare");
  }
  for (const SyncedFileRow& r : rows) {
    sqlite3_bind_text(st, 1, r.folder_id.data(), static_cast<int>(r.folder_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.rel_path.data(), static_cast<int>(r.rel_path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, r.is_dir ? 1 : 0);
    sqlite3_bind_int64(st, 4, r.size);
    sqlite3_bind_int64(st, 5, r.local_mtime);
    sqlite3_bind_text(st, 6, r.remote_version->data(), static_cast<int>(r.remote_version->size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 7, r.blake3->data(), static_cast<int>(r.blake3->size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, r.synced_at);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

std::string column_string(sqlite3_stmt* st, int col) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                     static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

std::vector<SyncedFileRow> bare_load(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  const int prepared =
      sqlite3_prepare_v2(db, kLoadSyncedFilesSql.data(), static_cast<int>(kLoadSyncedFilesSql.size()), &st, nullptr);
  if (prepared != SQLITE_OK) {
    die("prepare");
  }
  sqlite3_bind_text(st, 1, "fld-bench", -1, SQLITE_STATIC);
  std::vector<SyncedFileRow> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    SyncedFileRow& r = out.emplace_back();
    r.folder_id = column_string(st, 0);
    r.rel_path = column_string(st, 1);
    r.is_dir = sqlite3_column_int64(st, 2) != 0;
    r.size = sqlite3_column_int64(st, 3);
    r.local_mtime = sqlite3_column_int64(st, 4);
    if (sqlite3_column_type(st, 5) != SQLITE_NULL) r.remote_version = column_string(st, 5);
    if (sqlite3_column_type(st, 6) != SQLITE_NULL) r.blake3 = column_string(st, 6);
    r.synced_at = sqlite3_column_int64(st, 7);
  }
  sqlite3_finalize(st);
  return out;
}

double seconds_of(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return bench::ms_since(t0) / 1000.0;
}

// Times of the layer's runs and of the loop's, run by run in pairs.
struct Pair {
  const char* name;
  std::vector<double> store, bare;
};

// Loads per round: a load is short, so that more pairs are needed to see past the
// machine's noise.
constexpr int kLoadPairs = 8;

// The median of the pairs' ratios: a slow moment of the machine falls on both runs of
// a pair and leaves their ratio.
double median_ratio(const Pair& p) {
  std::vector<double> ratios;
  for (size_t i = 0; i < p.store.size() && i < p.bare.size(); ++i) ratios.push_back(p.store[i] / p.bare[i]);
  return bench::median(ratios);
}

int rows_arg(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return 100'000;
}

int run(int argc, char** argv) {
  const int rounds = bench::iterations_arg(argc, argv, 3);
  const int count = rows_arg(argc, argv);
  const std::vector<SyncedFileRow> rows = make_rows(count);
  const test::ScratchDir dir(fs::current_path());  // the disk, not tmpfs
  const fs::path store_path = dir / "state.db";
  const fs::path bare_path = dir / "bare.db";
  Pair autocommit{"save_synced_file, autocommit", {}, {}};
  Pair one_tx{"save_synced_file, one transaction", {}, {}};
  Pair load{"load_synced_files", {}, {}};

  for (int round = 0; round < rounds; ++round) {
    {
      StateDb db = fresh_db(store_path);
      autocommit.store.push_back(seconds_of([&] {
        for (const SyncedFileRow& r : rows) {
          if (!save_synced_file(db, r).ok()) die("save");
        }
      }));
      sqlite3* bare = bare_db(bare_path);
      autocommit.bare.push_back(seconds_of([&] { bare_insert(bare, rows); }));
      sqlite3_close(bare);
    }
    {
      StateDb db = fresh_db(store_path);
      one_tx.store.push_back(seconds_of([&] {
        Result<SqlTransaction> tx = SqlTransaction::begin(db, SqlTransaction::Kind::kImmediate);
        if (!tx.ok()) die("begin");
        for (const SyncedFileRow& r : rows) {
          if (!save_synced_file(db, r).ok()) die("save");
        }
        if (!tx->commit().ok()) die("commit");
      }));
      sqlite3* bare = bare_db(bare_path);
      one_tx.bare.push_back(seconds_of([&] {
        if (sqlite3_exec(bare, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) die("begin");
        bare_insert(bare, rows);
        if (sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("commit");
      }));
      // Both files now hold the same rows for the loads, short enough to run in pairs
      // whose order turns: the first of two loads pays for the heap's growth that the
      // second then reuses. Each load once untimed first.
      size_t loaded = 0;
      size_t bare_loaded = 0;
      const auto store_load = [&] {
        Result<std::vector<SyncedFileRow>> got = load_synced_files(db, "fld-bench");
        if (!got.ok()) die(got.error().text().c_str());
        loaded = got->size();
      };
      const auto loop_load = [&] { bare_loaded = bare_load(bare).size(); };
      store_load();
      loop_load();
      for (int pair = 0; pair < kLoadPairs; ++pair) {
        if (pair % 2 == 0) {
          load.store.push_back(seconds_of(store_load));
          load.bare.push_back(seconds_of(loop_load));
        } else {
          load.bare.push_back(seconds_of(loop_load));
          load.store.push_back(seconds_of(store_load));
        }
      }
      if (loaded != rows.size() || bare_loaded != rows.size()) die("a load missed rows");
      sqlite3_close(bare);
    }
  }
  std::printf("%d rows, %d rounds (median), file-backed in %s\n", count, rounds, dir.path().c_str());
  std::printf("%-36s %14s %14s %8s\n", "", "store rows/s", "bare rows/s", "ratio");
  for (const Pair* p : {&autocommit, &one_tx, &load}) {
    const double s = bench::median(p->store);
    const double b = bench::median(p->bare);
    std::printf("%-36s %14.0f %14.0f %8.3f\n", p->name, count / s, count / b, median_ratio(*p));
  }
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(argc, argv); }
