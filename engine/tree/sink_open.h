// Turns an offer into the sink that receives it: decides where the file or folder ends
// up, checks the offer against what the session was asked to receive, makes the folders
// that must exist and places the part folder of a tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "engine/data/data_sink.h"
#include "engine/tree/packed_tree.h"
#include "proto/msg.h"

namespace tarlume {

// Where a receive session puts what it is offered.
struct ReceiveDest {
  // A folder to receive into, or the full path the received item is to have.
  struct Named {
    // An existing folder, or the item's own path (see sink_open).
    std::string place;
    // The name the item gets inside a folder `place`; only its last component counts.
    std::string item_name;
    // `place` is a folder, made with its missing parents when the offer arrives (so
    // that nothing is made before the sender answered).
    bool make_place = false;
  };
  // A folder that receives a set of files (always a tree), created when missing.
  struct Folder {
    std::filesystem::path folder;
    // Where received files go whose name is already taken in `folder`.
    std::optional<std::filesystem::path> hold_folder;
  };
  std::variant<Named, Folder> form;
  // The receiver's rule for the names inside a received set (TreeNameRule); empty:
  // the names as the sender gave them.
  TreeNameRule local_name = {};
};

// The sink for one offer: a FileSink of the target, or a TreeSink whose part folder lies
// beside the target (Named) or inside the folder (Folder), with the Folder's hold folder.
// Fails, in this order of checks, with "bad file name '<item_name>'" (also for an
// item name, place, folder or hold folder holding a NUL byte), "<place> is not a
// directory", "the server sent one file where a set of files was expected",
// "directory copy needs a known size", "bad tree index length <n>" (0, above the size,
// or above MAX_TREE_INDEX_LEN), "bad tree name <target>", "cannot create <folder>"
// over the system's error for a Named place to make or the Folder, the operating
// system's error of creating a tree's parent folder, or the error of FileSink::open or
// TreeSink::open as it is.
// Nothing is undone on failure. The thread that handles the offer.
Result<std::unique_ptr<DataSink>> sink_open(const ReceiveDest& dest, std::optional<uint64_t> size,
                                            std::optional<int64_t> mtime, bool resume, bool tree, uint64_t index_len,
                                            bool verify);

// Opens the sink for an accepted offer: the receiver's lane 0 and the stream receiver
// call it at most once per offer.
using SinkOpener = std::function<Result<std::unique_ptr<DataSink>>(const MsgOffer& offer)>;

// What the receiver lanes call for each offer they accept: it owns the destination and
// the session's `resume` and `verify` switches, and opens with `resume` only when both
// the offer and the session allow it. One thread at a time.
class SinkOpenCall {
 public:
  SinkOpenCall(ReceiveDest dest, bool resume_switch, bool verify_switch)
      : dest_(std::move(dest)), resume_switch_(resume_switch), verify_switch_(verify_switch) {}

  // sink_open for `offer`; may be called for every offer. Fails as sink_open.
  Result<std::unique_ptr<DataSink>> sink_open_call_mut(const MsgOffer& offer) const;
  // The same for the one offer of a session; the destination is released afterwards.
  Result<std::unique_ptr<DataSink>> sink_open_call(const MsgOffer& offer) &&;

 private:
  ReceiveDest dest_;
  bool resume_switch_;
  bool verify_switch_;
};

}  // namespace tarlume
