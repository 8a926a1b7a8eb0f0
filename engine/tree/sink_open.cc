/*
 * Opens the receiving sink for one offer, choosing between two kinds of destination. A
 * SinkOpenCall passes the offer and its switches to sink_open, which goes on to open_named or
 * open_folder. Both refuse names holding a NUL before touching the disk, settle the target, and
 * for a tree check size and index length before making the folders its part folder needs. What
 * they return is a plain DataSink, so the caller need not know whether a file or a tree was
 * opened.
 */
#include "engine/tree/sink_open.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <system_error>

#include "base/path_text.h"
#include "engine/data/file_sink.h"
#include "engine/disk/part_file.h"
#include "engine/tree/tree_commit.h"
#include "engine/tree/tree_sink.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Follows links, so a link to a folder counts as one; a failed stat, whatever its cause, reads as
// "no folder".
bool is_existing_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status make_folders(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::os(ec.value());
  return {};
}

// Must pass before a caller dereferences `size`: both tree branches use `*size` afterwards without
// looking again.
Status check_tree_offer(std::optional<uint64_t> size, uint64_t index_len) {
  if (!size) return Error::msg("directory copy needs a known size");
  return tree_index_len_check(*size, index_len);
}

// "." + name + ".tarlume-part" in `folder`: the hidden part folder of a tree named `name`.
fs::path part_folder_beside(const fs::path& folder, std::string_view name) {
  // Appended rather than added with "+", which GCC 12 at -O3 takes for an overlapping
  // copy (-Wrestrict).
  std::string leaf(".");
  leaf += lossy_utf8(name);
  leaf += TREE_PART_SUFFIX;
  return folder / leaf;
}

// A bare name such as "photos" has no parent part and belongs to the current folder, hence ".".
fs::path parent_or_dot(const PathTail& tail) {
  if (!tail.parent || tail.parent->empty()) return fs::path(".");
  return fs::path(std::string(*tail.parent));
}

Result<std::unique_ptr<DataSink>> open_named(const ReceiveDest::Named& named, const TreeNameRule& local_name,
                                             std::optional<uint64_t> size,
                                             std::optional<int64_t> mtime, bool resume, bool tree, uint64_t index_len,
                                             bool verify) {
  const PathTail item = path_tail(named.item_name);
  // Every system call would stop at a NUL: "bashrc\0x" would name ".bashrc" beside it.
  if (!item.name || has_nul(named.item_name)) return Error::msg("bad file name '" + named.item_name + "'");
  if (has_nul(named.place)) return Error::msg("bad file name '" + named.place + "'");
  const fs::path place(named.place);
  // Comes before the folder test below, so a place just made is seen as a folder and the item goes
  // inside it under its own name.
  if (named.make_place) TL_TRY(make_folders(place).context("cannot create " + path_text(place)));
  const std::string place_text = lossy_utf8(named.place);
  fs::path target;
  // With item "a.txt": an existing folder "out" gives "out/a.txt", a missing "new.txt" is itself
  // the target, and an empty place gives "./a.txt". A missing "out/" is refused, since its
  // trailing slash asks for a folder.
  if (!is_existing_folder(place) && !place_text.empty() && place_text.back() != '/') {
    // The item is received under exactly this path; its offered name was only checked.
    target = place;
  } else {
    fs::path base(".");
    if (!place_text.empty()) {
      if (!is_existing_folder(place)) return Error::msg(place_text + " is not a directory");
      base = place;
    }
    target = base / std::string(*item.name);
  }
  if (!tree) {
    Result<std::unique_ptr<FileSink>> sink = FileSink::open(target, size, verify, mtime, resume);
    if (!sink.ok()) return std::move(sink).error();
    return std::unique_ptr<DataSink>(std::move(sink).value());
  }
  TL_TRY(check_tree_offer(size, index_len));
  // Split again from the target, because the name may come from `place` rather than the item.
  // Target "out/photos" gets the part folder "out/.photos.tarlume-part"; with both in one parent,
  // tree_place can rename within a single folder.
  const PathTail tail = path_tail(target.native());
  if (!tail.name) return Error::msg("bad tree name " + path_text(target));
  const fs::path parent = parent_or_dot(tail);
  TL_TRY(make_folders(parent));
  Result<std::unique_ptr<TreeSink>> sink =
      TreeSink::open(target, part_folder_beside(parent, *tail.name), *size, index_len, verify, mtime, resume,
                     {.local_name = local_name});
  if (!sink.ok()) return std::move(sink).error();
  return std::unique_ptr<DataSink>(std::move(sink).value());
}

// An earlier layout kept the part folder of a folder destination beside it; moving it
// inside lets that attempt resume. Failures leave the sink to start anew.
void adopt_part_folder_beside(const fs::path& folder, const fs::path& part) {
  const PathTail tail = path_tail(folder.native());
  if (!tail.parent || !tail.name) return;
  const fs::path old_part = part_folder_beside(parent_or_dot(tail), *tail.name);
  if (!is_existing_folder(old_part)) return;
  // The resume file follows only once its folder has moved, so it never arrives at the new place
  // without the data it belongs to.
  if (std::rename(old_part.c_str(), part.c_str()) != 0) return;
  (void)std::rename(resume_path_for(old_part).c_str(), resume_path_for(part).c_str());
}

Result<std::unique_ptr<DataSink>> open_folder(const ReceiveDest::Folder& dest, const TreeNameRule& local_name,
                                              std::optional<uint64_t> size,
                                              std::optional<int64_t> mtime, bool resume, bool tree, uint64_t index_len,
                                              bool verify) {
  if (!tree) return Error::msg("the server sent one file where a set of files was expected");
  for (const fs::path* p : {&dest.folder, dest.hold_folder ? &*dest.hold_folder : nullptr}) {
    if (p != nullptr && has_nul(p->native())) return Error::msg("bad file name '" + p->native() + "'");
  }
  // Checked before anything is created, so a refused offer leaves no new folder behind.
  TL_TRY(check_tree_offer(size, index_len));
  TL_TRY(make_folders(dest.folder).context("cannot create " + path_text(dest.folder)));
  // Lies inside the destination, which is how tree_place recognises a receiving folder and merges
  // into it instead of renaming.
  const fs::path part = dest.folder / std::string(TREE_PART_SUFFIX);
  struct stat st {};
  // lstat, so that even a dangling link under this name counts as present and no older part folder
  // is moved onto it. The destination has to exist by now, as the rename goes into it.
  if (::lstat(part.c_str(), &st) != 0) adopt_part_folder_beside(dest.folder, part);
  TL_ASSIGN(std::unique_ptr<TreeSink> sink,
            TreeSink::open(dest.folder, part, *size, index_len, verify, mtime, resume, {.local_name = local_name}));
  // Done while the pointer is still a TreeSink, before it is returned as a DataSink.
  sink->set_hold_folder(dest.hold_folder);
  return std::unique_ptr<DataSink>(std::move(sink));
}

}  // namespace

Result<std::unique_ptr<DataSink>> sink_open(const ReceiveDest& dest, std::optional<uint64_t> size,
                                            std::optional<int64_t> mtime, bool resume, bool tree, uint64_t index_len,
                                            bool verify) {
  if (const auto* named = std::get_if<ReceiveDest::Named>(&dest.form)) {
    return open_named(*named, dest.local_name, size, mtime, resume, tree, index_len, verify);
  }
  return open_folder(std::get<ReceiveDest::Folder>(dest.form), dest.local_name, size, mtime, resume, tree, index_len,
                     verify);
}

Result<std::unique_ptr<DataSink>> SinkOpenCall::sink_open_call_mut(const MsgOffer& offer) const {
  return sink_open(dest_, offer.size, offer.mtime, offer.resume && resume_switch_, offer.tree, offer.index_len,
                   verify_switch_);
}

Result<std::unique_ptr<DataSink>> SinkOpenCall::sink_open_call(const MsgOffer& offer) && {
  // Moving into a local ties the destination's lifetime to this call: it lasts while the sink is
  // opened and is released on return, also after a failure.
  const SinkOpenCall self = std::move(*this);
  return self.sink_open_call_mut(offer);
}

}  // namespace tarlume
