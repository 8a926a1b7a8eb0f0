// A real state.db in a scratch folder for the store's tests, with a server and a folder
// row to hang rows on, and raw SQL for setting up what the product never writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"
#include "tests/support/scratch.h"

namespace tarlume::test {

inline ServerRow server_row(std::string id, int64_t created_unix = 100) {
  ServerRow s;
  s.id = std::move(id);
  s.device_id = "dev-" + s.id;
  s.origin = "https://" + s.id + ".example";
  s.host = s.id + ".example";
  s.company_name = "Company";
  s.kind = "team";
  s.account_email = "a@example.com";
  s.device_name = "laptop";
  s.created_unix = created_unix;
  return s;
}

inline FolderRow folder_row(std::string id, std::string server_id, std::string label = "Docs") {
  FolderRow f;
  f.id = std::move(id);
  f.server_id = std::move(server_id);
  f.root_id = "root-1";
  f.remote_path = "docs";
  f.label = std::move(label);
  f.local_path = "/home/u/Docs";
  return f;
}

// The server "srv-1" and its folder "fld-1", for rows to hang on.
inline bool add_server_and_folder(StateDb& db) {
  return upsert_server_row(db, server_row("srv-1")).ok() && save_folder(db, folder_row("fld-1", "srv-1")).ok();
}

// A fresh state.db at `path` with the server "srv-1" and its folder "fld-1", closed again.
inline bool make_shared_db(const std::filesystem::path& path) {
  Result<StateDb> db = open_state_db(path);
  return db.ok() && add_server_and_folder(*db);
}

// The statement's failure text, or "" when it ran.
inline std::string exec_text(StateDb& db, const char* sql) {
  Status s = db.exec(sql);
  return s.ok() ? std::string() : s.error().text();
}

// The first column of the first row of `sql` as text ("NULL" for null), or the failure.
inline std::string query_text(StateDb& db, std::string_view sql) {
  Result<SqlStatement> st = db.prepare(sql);
  if (!st.ok()) return "error: " + st.error().text();
  Result<bool> row = st->step();
  if (!row.ok()) return "error: " + row.error().text();
  if (!*row) return "no row";
  Result<std::optional<std::string>> t = st->opt_text(0);
  if (t.ok()) return t->value_or("NULL");
  Result<int64_t> i = st->int64(0);
  return i.ok() ? std::to_string(*i) : "error: " + i.error().text();
}

// A scratch state.db, opened, with the server "srv-1" and its folder "fld-1".
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<StateDb> opened = open_state_db(path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = std::move(opened).value();
    ASSERT_TRUE(add_server_and_folder(db_));
  }
  std::filesystem::path path() const { return dir_ / "state.db"; }
  StateDb& db() { return db_; }

  ScratchDir dir_;
  StateDb db_;
};

}  // namespace tarlume::test
