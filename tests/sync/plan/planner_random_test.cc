// Seeded random planner cases: one random tree, perturbed once for this computer and once
// for the server, against itself as the synced state; the plan must keep the rules that
// hold for every input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/unicode_case.h"
#include "sync/scan/path_rules.h"
#include "tests/sync/plan/plan_cases.h"

namespace tarlume {
namespace {

using test::PlanCase;

// Seeds that once failed, run before the sweep (none yet).
constexpr std::array<uint64_t, 0> kKeptSeeds{};
constexpr uint64_t kSweep = 100'000;

// One neutral item, later turned into a local entry, a server entry or a synced row.
struct Item {
  std::string path;
  bool dir = false;
  std::optional<std::string> hash;
  std::optional<std::string> version;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// Every random choice in a case comes from this one generator, so a seed stands for a whole case.
// The standard fixes the output of mt19937_64 but not how uniform_int_distribution maps it, so
// another standard library may build a different case from the same seed.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap at 0.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(uint64_t percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// A short list makes the trees collide often. Some names differ only by case, and "a0" sorts right
// after everything below "a/", because '0' follows '/' in ASCII, which tests the ordering of a
// folder's contents against its neighbours.
const std::vector<std::string> kNames = {"a", "A", "a0", "b", "c.txt", "C.TXT", "x y", "d", ".DS_Store", "n.tmp"};
const std::vector<std::string> kBadNames = {"..", "", "a:b", "con", "end."};
// "aa" and "AA" are the same hash in another case and must not count as a change. The empty text
// is a hash that is present, unlike a missing one.
const std::vector<std::string> kHashes = {"aa", "AA", "bb", "cc", ""};

std::optional<std::string> maybe(Gen& g, const std::vector<std::string>& from, uint64_t absent_percent) {
  if (g.chance(absent_percent)) return std::nullopt;
  return g.pick(from);
}

std::vector<Item> random_tree(Gen& g) {
  std::vector<Item> items;
  std::vector<std::string> folders = {""};
  // A tree has 0 to 13 items. Parents are picked only from folders already made, so a folder comes
  // before its contents. The same path can turn up twice.
  const uint64_t count = g.below(14);
  for (uint64_t i = 0; i < count; ++i) {
    // This refers into folders, so it must not be used after the push_back below, which may move
    // the elements.
    const std::string& parent = g.pick(folders);
    Item item;
    item.path = (parent.empty() ? "" : parent + "/") + g.pick(kNames);
    item.dir = g.chance(30);
    if (item.dir) {
      folders.push_back(item.path);
    } else {
      item.hash = maybe(g, kHashes, 25);
      item.version = maybe(g, {"1", "2", "V"}, 20);
      // Sizes and times run only from 0 to 2, so that different items often agree in one of them
      // by chance.
      item.size = g.below(3);
      item.mtime = static_cast<int64_t>(g.below(3));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Keeps most items, changes some, drops some, turns a few into the other kind, adds new.
std::vector<Item> perturb(Gen& g, const std::vector<Item>& base, bool server) {
  std::vector<Item> out;
  for (const Item& b : base) {
    // Below 12 the item is dropped, which can leave children without their folder. From 12 to 29 a
    // file gets new contents. From 30 to 34 a file becomes a folder or the reverse. Folders skip
    // the middle branch, so they change kind from 12 to 34.
    const uint64_t roll = g.below(100);
    if (roll < 12) continue;
    Item item = b;
    if (roll < 30 && !item.dir) {
      item.hash = maybe(g, kHashes, 25);
      item.size = g.below(3);
      item.mtime = static_cast<int64_t>(g.below(3));
      item.version = maybe(g, {"1", "2", "3"}, 20);
    } else if (roll < 35) {
      item.dir = !item.dir;
    }
    // The server may also give a new version to contents that did not change.
    if (server && g.chance(10)) item.version = maybe(g, {"1", "2", "3"}, 30);
    out.push_back(std::move(item));
  }
  const uint64_t extra = g.below(4);
  for (uint64_t i = 0; i < extra; ++i) {
    Item item;
    // The parent may be a file, or an item that was dropped above, so paths below a file and paths
    // without a listed folder both occur.
    const std::string parent = base.empty() || g.chance(40) ? "" : g.pick(base).path + "/";
    item.path = parent + (g.chance(8) ? g.pick(kBadNames) : g.pick(kNames));
    item.dir = g.chance(20);
    if (!item.dir) {
      item.hash = maybe(g, kHashes, 25);
      item.size = g.below(3);
      item.version = maybe(g, {"1", "2"}, 20);
    }
    out.push_back(std::move(item));
  }
  return out;
}

PlanCase random_case(uint64_t seed) {
  Gen g(seed);
  // The order of the draws is part of what a seed means. Adding, removing or moving one changes
  // the cases of all seeds, including any kept ones.
  const std::vector<Item> base = random_tree(g);
  PlanCase c;
  std::vector<std::string> held;  // links and flagged names of this side
  for (const Item& item : perturb(g, base, false)) {
    LocalEntry e;
    e.rel_path = item.path;
    e.is_dir = item.dir;
    e.size = item.dir ? 0 : item.size;
    e.mtime = item.mtime;
    e.blake3 = item.dir ? std::nullopt : item.hash;
    // What lies below an unreadable name is unreadable too, so an entry under a name flagged
    // earlier is flagged as well, unless it becomes a link.
    const bool under_flag = std::any_of(held.begin(), held.end(), [&](const std::string& h) {
      return e.rel_path.starts_with(h + "/");
    });
    if (g.chance(6)) {
      e.is_symlink = true;
      e.is_dir = false;
      e.size = 0;
      e.mtime = 0;
      e.blake3 = std::nullopt;
    } else if (g.chance(4) || under_flag) {
      e.name_not_utf8 = true;
      held.push_back(e.rel_path);
    }
    c.local.push_back(std::move(e));
  }
  for (const Item& item : perturb(g, base, true)) {
    RemoteEntry e;
    e.path = item.path;
    e.is_dir = item.dir;
    e.size = item.dir ? 0 : item.size;
    e.version = item.dir ? std::nullopt : item.version;
    e.blake3 = item.dir ? std::nullopt : item.hash;
    c.remote.push_back(std::move(e));
  }
  // The unperturbed tree is the synced state, so each side's differences from it are changes made
  // since the last sync.
  for (const Item& item : base) {
    SyncedFileRow r;
    r.rel_path = item.path;
    r.is_dir = item.dir;
    r.size = static_cast<int64_t>(item.size);
    r.local_mtime = item.mtime;
    r.remote_version = item.version;
    r.blake3 = item.hash;
    c.synced.push_back(std::move(r));
  }
  const uint64_t direction = g.below(3);
  c.mode.direction = direction == 0 ? SyncDirection::Both : direction == 1 ? SyncDirection::Send : SyncDirection::Receive;
  c.mode.first_sync = g.chance(20);
  c.mode.follow_deletions = g.chance(50);
  c.allow_deletions = g.chance(30);
  if (g.chance(20)) c.ignore = {g.chance(50) ? "*.txt" : "b"};
  return c;
}

// The path comes through a function because the entry types name that field differently.
template <class T, class PathOf>
bool unique_paths(const std::vector<T>& items, PathOf path_of) {
  std::set<std::string> seen;
  for (const T& item : items) {
    if (!seen.insert(path_of(item)).second) return false;
  }
  return true;
}

// Both hashes must be present; the callers check that first.
bool hash_differs(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return !equals_ascii_nocase(*a, *b);
}

// The checks every plan passes; the first broken one, or empty.
std::string broken_rule(const PlanCase& c, const SyncPlan& plan) {
  std::map<std::string, const LocalEntry*> local;
  std::map<std::string, const RemoteEntry*> remote;
  std::map<std::string, const SyncedFileRow*> synced;
  std::vector<std::string> held;
  for (const LocalEntry& e : c.local) {
    local[e.rel_path] = &e;
    // A link or unreadable name that is ignored holds nothing back, so it does not count here.
    if ((e.is_symlink || e.name_not_utf8) && !is_ignored(e.rel_path, c.ignore)) held.push_back(e.rel_path);
  }
  for (const RemoteEntry& e : c.remote) remote[e.path] = &e;
  for (const SyncedFileRow& r : c.synced) synced[r.rel_path] = &r;
  const SyncDirection::Value direction = c.mode.direction;

  for (size_t i = 0; i < plan.actions.size(); ++i) {
    const SyncAction& a = plan.actions[i];
    const ActionTag tag = a.tag();
    // One strict comparison catches both a wrong order and a repeated path. std::string compares
    // bytes as unsigned, which gives byte order for non-ASCII names too.
    if (i > 0 && !(plan.actions[i - 1].rel_path < a.rel_path)) return "not one action per path in byte order";
    const bool deletion = tag == ActionTag::DeleteLocal || tag == ActionTag::DeleteRemote;
    if (deletion && c.mode.first_sync) return "a deletion on a first sync";
    if (deletion && plan.safety_stop) return "a deletion in a stopped plan";
    if (!check_path_name(a.rel_path).ok()) return "an action on a refused name";
    if (is_ignored(a.rel_path, c.ignore)) return "an action on an ignored path";
    for (const std::string& h : held) {
      if (a.rel_path == h || a.rel_path.starts_with(h + "/")) return "an action at or below a local link or unreadable name";
    }
    // A first sync must not rely on earlier rows, so they count as absent there.
    const SyncedFileRow* r = synced.contains(a.rel_path) && !c.mode.first_sync ? synced[a.rel_path] : nullptr;
    if (tag == ActionTag::DeleteLocal && !a.is_dir) {
      const LocalEntry* l = local[a.rel_path];
      if (r == nullptr) return "DeleteLocal without a synced row";
      // Hashes decide when both sides have one, so "aa" against "AA" is no change whatever the
      // times say. Otherwise a different size or time is enough: size 1 on both sides with times 0
      // and 2 counts as changed.
      const bool changed = l->is_dir != r->is_dir ||
                           (l->blake3 && r->blake3 ? hash_differs(l->blake3, r->blake3)
                                                   : (l->size != static_cast<uint64_t>(r->size) || l->mtime != r->local_mtime));
      if (changed) return "DeleteLocal of a local file changed since the last sync";
    }
    // A send folder that follows deletions is exempt, since there the server gives way to this
    // computer even when its file has changed.
    if (tag == ActionTag::DeleteRemote && !a.is_dir && !(direction == SyncDirection::Send && c.mode.follow_deletions)) {
      const RemoteEntry* s = remote[a.rel_path];
      if (r == nullptr) return "DeleteRemote without a synced row";
      bool changed = s->is_dir != r->is_dir;
      // Hashes come first, then versions, then size. Versions must match exactly, while hashes
      // ignore case.
      if (s->blake3 && r->blake3) {
        changed = changed || hash_differs(s->blake3, r->blake3);
      } else if (s->version && r->remote_version) {
        changed = changed || *s->version != *r->remote_version;
      } else {
        changed = changed || s->size != static_cast<uint64_t>(r->size);
      }
      if (changed) return "DeleteRemote of a server file changed since the last sync";
    }
    if (direction == SyncDirection::Send &&
        (tag == ActionTag::Receive || tag == ActionTag::DeleteLocal || tag == ActionTag::KeepBoth)) {
      return "a send folder brings something here";
    }
    if (direction == SyncDirection::Receive &&
        (tag == ActionTag::Send || tag == ActionTag::MakeRemoteFolder || tag == ActionTag::DeleteRemote)) {
      return "a receive folder changes the server";
    }
  }
  return {};
}

std::string run_case(uint64_t seed) {
  PlanCase c = random_case(seed);
  const SyncPlan plan = c.plan();
  if (std::string broken = broken_rule(c, plan); !broken.empty()) return broken;
  // With a path listed twice, the result may depend on which entry comes first, so only inputs
  // without duplicates must give the same plan in any order.
  if (unique_paths(c.local, [](const LocalEntry& e) { return e.rel_path; }) &&
      unique_paths(c.remote, [](const RemoteEntry& e) { return e.path; }) &&
      unique_paths(c.synced, [](const SyncedFileRow& r) { return r.rel_path; })) {
    // A separate generator keeps the shuffles repeatable for a seed without adding draws to the
    // case itself.
    std::mt19937_64 shuffle_rng(seed ^ 0x5bd1e995);
    std::shuffle(c.local.begin(), c.local.end(), shuffle_rng);
    std::shuffle(c.remote.begin(), c.remote.end(), shuffle_rng);
    std::shuffle(c.synced.begin(), c.synced.end(), shuffle_rng);
    const SyncPlan shuffled = c.plan();
    // Only the actions and the safety stop are compared; the order of the problems is left open.
    if (shuffled.actions != plan.actions || shuffled.safety_stop != plan.safety_stop) {
      return "shuffled inputs give another plan";
    }
  }
  return {};
}

TEST(PlannerRandom, RulesHoldForSeededCases) {
  for (uint64_t seed : kKeptSeeds) EXPECT_EQ(run_case(seed), "") << "kept seed " << seed;
  int failures = 0;
  // The sweep ends after five failures, so that a broken planner does not flood the log. Kept
  // seeds do not count towards the five.
  for (uint64_t seed = 1; seed <= kSweep && failures < 5; ++seed) {
    const std::string broken = run_case(seed);
    if (!broken.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << broken << " (keep the seed in kKeptSeeds)";
    }
  }
}

}  // namespace
}  // namespace tarlume
