// The planner's rule tables: which action one path gets from what its local item, its
// server item and its last synced state look like, under a direction and the first sync.
#include "sync/plan/plan_rules.h"

namespace tarlume {

namespace {

using Tag = std::optional<ActionTag>;

// Call this only with a local item present, as local_dir alone chooses between folder and file.
Tag send_or_make_remote(const PathFacts& f) { return f.local_dir ? ActionTag::MakeRemoteFolder : ActionTag::Send; }
Tag receive_or_make_local(const PathFacts& f) {
  return f.server_dir ? ActionTag::MakeLocalFolder : ActionTag::Receive;
}

bool both_dirs(const PathFacts& f) { return f.local_dir && f.server_dir; }
// Two folders agree by kind alone, because same_content needs hashes on both sides.
bool agree(const PathFacts& f) { return both_dirs(f) || f.same_content; }
// L is as R left it: the same kind, and a folder or an unchanged file.
bool local_as_synced(const PathFacts& f) { return f.local_dir == f.synced_dir && (f.local_dir || !f.local_changed); }
// The change flag matters only for files, so a folder that is still a folder counts as unchanged.
bool server_as_synced(const PathFacts& f) {
  return f.server_dir == f.synced_dir && (f.server_dir || !f.server_changed);
}

// Without a synced state, an item on one side cannot be told from a deletion on the other, so this
// table never deletes.
Tag first_sync(const PathFacts& f, SyncDirection::Value direction) {
  if (f.local && f.server) {
    if (agree(f)) return ActionTag::MarkSynced;
    return direction == SyncDirection::Send ? ActionTag::Send : ActionTag::KeepBoth;
  }
  if (f.local) return direction == SyncDirection::Receive ? Tag{} : send_or_make_remote(f);
  if (f.server) return direction == SyncDirection::Send ? Tag{} : receive_or_make_local(f);
  return {};
}

Tag both_ways(const PathFacts& f) {
  if (f.local && f.server) {
    if (f.synced) {
      if (!f.local_changed && !f.server_changed) return {};
      // Must come before the conflict test: when both sides were edited to equal content, this
      // only marks them synced instead of making a conflict copy.
      if (agree(f)) return ActionTag::MarkSynced;
      if (f.local_changed && f.server_changed) return ActionTag::KeepBoth;
      return f.local_changed ? ActionTag::Send : ActionTag::Receive;
    }
    return agree(f) ? ActionTag::MarkSynced : ActionTag::KeepBoth;
  }
  if (f.local) {
    // The server item is gone. An untouched local item follows that deletion, but one edited since
    // the last sync is sent again, so the edit is not lost.
    if (f.synced && local_as_synced(f)) return ActionTag::DeleteLocal;
    return send_or_make_remote(f);
  }
  if (f.server) {
    if (f.synced && server_as_synced(f)) return ActionTag::DeleteRemote;
    return receive_or_make_local(f);
  }
  return {};
}

Tag send_only(const PathFacts& f, bool follow_deletions) {
  if (f.local && f.server) {
    if (f.synced) {
      // A change on the server alone gives no action here, because only local changes travel in
      // this direction.
      if (local_as_synced(f) || agree(f)) return {};
      return ActionTag::Send;
    }
    return agree(f) ? ActionTag::MarkSynced : ActionTag::Send;
  }
  if (f.local) return send_or_make_remote(f);
  // A server item that was never synced is left alone, since its absence here is no sign of a
  // local deletion.
  if (f.server && f.synced && follow_deletions) return ActionTag::DeleteRemote;
  return {};
}

Tag receive_only(const PathFacts& f) {
  if (f.local && f.server) {
    if (f.synced) {
      if (server_as_synced(f) || agree(f)) return {};
      // The server item has changed and differs. A local item still as synced can be replaced, but
      // local edits are kept beside it.
      return local_as_synced(f) ? ActionTag::Receive : ActionTag::KeepBoth;
    }
    return agree(f) ? ActionTag::MarkSynced : ActionTag::KeepBoth;
  }
  // Local items that are new or edited stay where they are, unsent.
  if (f.local) return f.synced && local_as_synced(f) ? ActionTag::DeleteLocal : Tag{};
  if (f.server) return receive_or_make_local(f);
  return {};
}

}  // namespace

std::optional<ActionTag> decide_action(const PathFacts& facts, const RuleMode& mode) {
  // Tested before the direction, because the other tables take a missing synced state as a new
  // item.
  if (mode.first_sync) return first_sync(facts, mode.direction);
  switch (mode.direction) {
    case SyncDirection::Send:
      return send_only(facts, mode.follow_deletions);
    case SyncDirection::Receive:
      return receive_only(facts);
    case SyncDirection::Both:
      break;
  }
  return both_ways(facts);
}

}  // namespace tarlume
