// The planner's records: one server item in the engine's form, and the plan of one folder
// pass (its actions, the names it cannot sync, and the verdict of a stopped plan).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarlume {

// One server item, its path relative to the synced folder's root ("/" between
// components, none at either end). The planner reads it; the server listing makes it.
struct RemoteEntry {
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<int64_t> modified_unix;
  std::optional<std::string> version;  // exactly as the server sent it
  std::optional<std::string> blake3;   // hexadecimal, either case
  bool operator==(const RemoteEntry&) const = default;
};

// The problem kinds of a name the planner cannot sync.
inline constexpr std::string_view kSymlinkSkipped = "symlink_skipped";
inline constexpr std::string_view kInvalidFilename = "invalid_filename";
inline constexpr std::string_view kCaseClash = "case_clash";

struct PlanProblem {
  std::string rel_path;
  std::string kind;     // kSymlinkSkipped, kInvalidFilename or kCaseClash
  std::string message;  // one sentence for the user
  bool operator==(const PlanProblem&) const = default;
};

// Why a plan stopped before its deletions.
struct SafetyStopPreview {
  std::vector<std::string> sample_paths;  // the first five file deletions, plan order
  uint64_t delete_local_count = 0;        // file deletions here
  uint64_t delete_remote_count = 0;       // file deletions on the server
  uint64_t total_synced_files = 0;        // synced rows that are not folders
  bool operator==(const SafetyStopPreview&) const = default;
};

// The kinds of a planned step, each with its data; the alternatives stand in the order
// of ActionTag.
namespace plan_action {
// Upload the local item. With a server entry seen: if_match_version is its version and
// if_not_exists false; without one: no version and if_not_exists true.
struct Send {
  std::optional<std::string> if_match_version;
  bool if_not_exists = false;
  bool operator==(const Send&) const = default;
};
struct Receive {
  bool operator==(const Receive&) const = default;
};
struct MakeRemoteFolder {
  bool operator==(const MakeRemoteFolder&) const = default;
};
struct MakeLocalFolder {
  bool operator==(const MakeLocalFolder&) const = default;
};
struct DeleteRemote {
  std::optional<std::string> if_match_version;  // the server entry's version
  bool operator==(const DeleteRemote&) const = default;
};
struct DeleteLocal {
  bool operator==(const DeleteLocal&) const = default;
};
// This computer's version is kept under copy_name; the server's is received at the path.
struct KeepBoth {
  std::string copy_name;
  bool operator==(const KeepBoth&) const = default;
};
// Both sides agree; only the synced row is written.
struct MarkSynced {
  bool operator==(const MarkSynced&) const = default;
};
}  // namespace plan_action

using SyncActionKind =
    std::variant<plan_action::Send, plan_action::Receive, plan_action::MakeRemoteFolder,
                 plan_action::MakeLocalFolder, plan_action::DeleteRemote, plan_action::DeleteLocal,
                 plan_action::KeepBoth, plan_action::MarkSynced>;

// The bare kind of an action, numbered as SyncActionKind's alternatives.
enum class ActionTag : uint8_t {
  Send,
  Receive,
  MakeRemoteFolder,
  MakeLocalFolder,
  DeleteRemote,
  DeleteLocal,
  KeepBoth,
  MarkSynced,
};

struct SyncAction {
  std::string rel_path;
  SyncActionKind kind;
  // Bytes the step moves: the local size for Send, the server's for Receive and
  // KeepBoth; 0 for the other kinds and for folders.
  uint64_t size = 0;
  // The local item's kind for Send, MakeRemoteFolder, DeleteLocal and MarkSynced; the
  // server item's for the others.
  bool is_dir = false;
  ActionTag tag() const { return static_cast<ActionTag>(kind.index()); }
  bool operator==(const SyncAction&) const = default;
};

struct SyncPlan {
  std::vector<SyncAction> actions;    // at most one per path, in byte order of the paths
  std::vector<PlanProblem> problems;  // local ones first, each side in input order
  std::optional<SafetyStopPreview> safety_stop;
  bool operator==(const SyncPlan&) const = default;
};

}  // namespace tarlume
