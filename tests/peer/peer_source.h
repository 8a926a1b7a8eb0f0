// What the loopback peer sends when it sends with the engine: a file, or a folder as one
// packed tree, on either transport.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "engine/data/data_source.h"

namespace tarlume::testpeer {

// The file at `path`, or the folder there packed as one tree under its own name.
// Fails: the failures of FileSource::open and tree_build. Thread: any.
Result<std::unique_ptr<DataSource>> peer_send_source(const std::string& path);

}  // namespace tarlume::testpeer
