// Planner test inputs written as short texts: "F h=aa n=10 t=100 v=1" is a file with hash
// aa, size 10, time 100 and version 1; "D" a folder; "L" a local link; "bad" marks a local
// name that is not UTF-8. Defaults: size 10, time 100, no hash, no version. An action
// reads back as "Send v=1 n=10", "Send new n=10", "MakeRemoteFolder dir", "-" for none.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sync/plan/planner.h"

namespace tarlume::test {

struct ItemSpec {
  bool present = false;
  bool is_dir = false;
  bool is_link = false;
  bool bad_name = false;
  std::optional<std::string> hash;
  std::optional<std::string> version;
  uint64_t size = 10;
  int64_t mtime = 100;
};

inline ItemSpec parse_item(std::string_view text) {
  ItemSpec item;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    item.present = true;
    if (word == "F") continue;
    if (word == "D") {
      item.is_dir = true;
      item.size = 0;
    } else if (word == "L") {
      item.is_link = true;
      item.size = 0;
      item.mtime = 0;
    } else if (word == "bad") {
      item.bad_name = true;
    } else if (word.starts_with("h=")) {
      item.hash = word.substr(2);
    } else if (word.starts_with("v=")) {
      item.version = word.substr(2);
    } else if (word.starts_with("n=")) {
      item.size = std::stoull(word.substr(2));
    } else if (word.starts_with("t=")) {
      item.mtime = std::stoll(word.substr(2));
    }
  }
  return item;
}

inline LocalEntry local_entry(std::string path, std::string_view text) {
  const ItemSpec item = parse_item(text);
  LocalEntry e;
  e.rel_path = std::move(path);
  e.blake3 = item.hash;
  e.size = item.size;
  e.mtime = item.mtime;
  e.is_dir = item.is_dir;
  e.is_symlink = item.is_link;
  e.name_not_utf8 = item.bad_name;
  return e;
}

inline RemoteEntry remote_entry(std::string path, std::string_view text) {
  const ItemSpec item = parse_item(text);
  RemoteEntry e;
  e.path = std::move(path);
  e.is_dir = item.is_dir;
  e.size = item.size;
  e.version = item.version;
  e.blake3 = item.hash;
  return e;
}

inline SyncedFileRow synced_row(std::string path, std::string_view text) {
  const ItemSpec item = parse_item(text);
  SyncedFileRow r;
  r.rel_path = std::move(path);
  r.remote_version = item.version;
  r.blake3 = item.hash;
  r.size = static_cast<int64_t>(item.size);
  r.local_mtime = item.mtime;
  r.is_dir = item.is_dir;
  return r;
}

// "first both", "first send", "first receive", "both", "send", "send follow", "receive".
struct PlanMode {
  SyncDirection direction = SyncDirection::Both;
  bool first_sync = false;
  bool follow_deletions = false;
};

inline PlanMode parse_mode(std::string_view text) {
  PlanMode mode;
  mode.first_sync = text.starts_with("first ");
  mode.follow_deletions = text.ends_with(" follow");
  if (text.find("send") != std::string_view::npos) mode.direction = SyncDirection::Send;
  if (text.find("receive") != std::string_view::npos) mode.direction = SyncDirection::Receive;
  return mode;
}

inline std::string describe(const SyncAction& a) {
  static constexpr std::string_view kNames[] = {"Send",         "Receive",     "MakeRemoteFolder", "MakeLocalFolder",
                                                "DeleteRemote", "DeleteLocal", "KeepBoth",         "MarkSynced"};
  std::string out(kNames[a.kind.index()]);
  if (const auto* send = std::get_if<plan_action::Send>(&a.kind)) {
    if (send->if_match_version) out += " v=" + *send->if_match_version;
    if (send->if_not_exists) out += " new";
  }
  if (const auto* del = std::get_if<plan_action::DeleteRemote>(&a.kind)) {
    if (del->if_match_version) out += " v=" + *del->if_match_version;
  }
  if (a.size != 0) out += " n=" + std::to_string(a.size);
  if (a.is_dir) out += " dir";
  return out;
}

// Owns what a PlanInput borrows.
struct PlanCase {
  std::vector<LocalEntry> local;
  std::vector<RemoteEntry> remote;
  std::vector<SyncedFileRow> synced;
  std::vector<std::string> ignore;
  PlanMode mode;
  bool allow_deletions = false;

  PlanInput input() const {
    PlanInput in;
    in.device_name = "Office PC";
    in.conflict_stamp = "2025-03-01 10-20-30";
    in.ignore_patterns = ignore;
    in.local_entries = local;
    in.remote_entries = remote;
    in.synced_rows = synced;
    in.direction = mode.direction;
    in.first_sync = mode.first_sync;
    in.follow_deletions = mode.follow_deletions;
    in.allow_deletions = allow_deletions;
    return in;
  }
  SyncPlan plan() const { return build_plan(input()); }
};

// Every action of a plan as "path: description", in plan order.
inline std::vector<std::string> described(const SyncPlan& plan) {
  std::vector<std::string> out;
  for (const SyncAction& a : plan.actions) out.push_back(a.rel_path + ": " + describe(a));
  return out;
}

}  // namespace tarlume::test
