/*
 * Chooses the engine source by what is on disk: a directory is listed and packed into one tree,
 * and everything else is opened as a single file.
 */
#include "tests/peer/peer_source.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/data/file_source.h"
#include "engine/tree/tree_list.h"
#include "engine/tree/tree_source.h"

namespace tarlume::testpeer {

Result<std::unique_ptr<DataSource>> peer_send_source(const std::string& path) {
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined counts as no directory, so FileSource::open
  // decides the result.
  if (std::filesystem::is_directory(path, ec)) {
    const std::vector<std::filesystem::path> paths{path};
    TL_ASSIGN(PackedTree tree, tree_build(paths, tree_root_name(paths), TreeSkipSet{}));
    return std::unique_ptr<DataSource>(std::make_unique<TreeSource>(std::make_shared<const PackedTree>(std::move(tree))));
  }
  TL_ASSIGN(std::unique_ptr<FileSource> file, FileSource::open(path));
  return std::unique_ptr<DataSource>(std::move(file));
}

}  // namespace tarlume::testpeer
