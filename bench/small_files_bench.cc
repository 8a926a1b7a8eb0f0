// A folder of many small files (100 folders of 1,000 files of 4 KiB unless told), on
// /dev/shm, moved both ways beside tar in the same run, best of three each:
//
//   receive   the tree sink fed the packed payload in order, block by block, as the
//             receiver lanes feed it (open, write_at, finish with verify on, commit
//             into a new target) beside `tar -x --no-same-owner` of a tar of the same
//             folder (made beforehand, not timed), and beside the least one thread
//             does to make the same files: openat, write and close of each, into
//             folders made beforehand (the bound of a tree sink's single writer)
//   send      the tree listing and the tree source read by eight lanes to the end of
//             the payload, hash included, beside `tar -c` of the folder to /dev/null
//             (which reads no file: it only lists and stats) and beside the same tar
//             piped into cat (which reads every byte)
//
// Ratios are files per second over tar's. The figures also say what the machine did
// besides: run it pinned to quiet cores.
//
//   build/release/bench/small_files_bench [--folders N] [--files N] [--iterations N]
//                                         [--only receive|send]   (ours alone, to profile)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "bench/chunk_lane.h"
#include "bench/measured_run.h"
#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_list.h"
#include "engine/tree/tree_sink.h"
#include "engine/tree/tree_source.h"
#include "engine/treehash/blake3_subtree.h"
#include "proto/hex.h"
#include "tests/support/scratch.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kFileBytes = 4096;
constexpr int kSendLanes = 8;

const char* text_arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

int int_arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// "<root>/photos/d<NNN>/f<NNNN>", each file kFileBytes of its own xorshift bytes.
void write_tree(const fs::path& top, int folders, int files) {
  std::vector<uint8_t> bytes(kFileBytes);
  uint64_t x = 0x9e3779b97f4a7c15;
  char name[32];
  for (int d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "d%03d", d);
    const fs::path folder = top / name;
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) {
      for (size_t i = 0; i < bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
      }
      std::snprintf(name, sizeof name, "f%04d", f);
      const UniqueFd fd(::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd || !write_all(fd.get(), bytes).ok()) fatal("cannot write the benchmark tree");
    }
  }
}

// The listing of `top` and its whole payload with its BLAKE3, not timed.
struct Payload {
  std::shared_ptr<const PackedTree> tree;
  std::vector<uint8_t> bytes;
  std::string blake3;
};

Result<std::shared_ptr<const PackedTree>> list_tree(const fs::path& top) {
  const std::vector<fs::path> paths{top};
  TL_ASSIGN(PackedTree tree, tree_build(paths, tree_root_name(paths), {}));
  return std::make_shared<const PackedTree>(std::move(tree));
}

Payload payload_of(const fs::path& top) {
  Payload p;
  Result<std::shared_ptr<const PackedTree>> listed = list_tree(top);
  if (!listed.ok()) fatal("cannot list the benchmark tree: " + listed.error().text());
  p.tree = std::move(listed).value();
  p.bytes.resize(p.tree->payload_size());
  OpenFileCache cache;
  if (!packed_read_at(*p.tree, cache, p.bytes, 0).ok()) fatal("cannot read the benchmark payload");
  p.blake3 = hex_encode(blake3_hash(p.bytes));
  return p;
}

// The best of `rounds` timings in seconds; negative when a run failed.
double best_of(int rounds, const std::function<double()>& run, const std::function<void()>& after) {
  double best = -1;
  for (int r = 0; r < rounds; ++r) {
    const double s = run();
    after();
    if (s < 0) return -1;
    if (best < 0 || s < best) best = s;
  }
  return best;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Open, every payload block in order through write_at, finish with verify on, the
// hash checked, commit onto the missing target `into`/photos (which then holds
// photos/d000/..., as the index lists it).
double receive_once(const Payload& p, const fs::path& into) {
  const auto t0 = Clock::now();
  const fs::path target = into / p.tree->name;
  const fs::path part = into / ("." + p.tree->name + std::string(TREE_PART_SUFFIX));
  Result<std::unique_ptr<TreeSink>> opened = TreeSink::open(target, part, p.bytes.size(), p.tree->index_len(), true,
                                                            tree_stamp(p.tree->index), false);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return -1;
  }
  TreeSink& sink = **opened;
  const std::span<const uint8_t> all(p.bytes);
  for (uint64_t o = 0; o < all.size(); o += bench::kLaneBlock) {
    if (!sink.write_at(o, all.subspan(o, std::min<uint64_t>(bench::kLaneBlock, all.size() - o))).ok()) return -1;
  }
  if (!sink.finish(true, false).ok()) return -1;
  std::optional<FinishResult> result;
  // Bounded: a writer that never answers ends the run rather than hang it.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!(result = sink.poll_finish()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!result || !result->ok() || result->value() != p.blake3) {
    std::fprintf(stderr, "receive: no finish result or a wrong hash\n");
    return -1;
  }
  if (Status committed = sink.commit(std::nullopt); !committed.ok()) {
    std::fprintf(stderr, "commit: %s\n", committed.error().text().c_str());
    return -1;
  }
  opened->reset();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // A fast wrong tree is no result: a sample of files must match the payload.
  for (size_t i = 0; i < p.tree->files.size(); i += 997) {
    const PackedFile& f = p.tree->files[i];
    const UniqueFd fd(::open((target / f.path.native()).c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<uint8_t> got(f.size);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != f.size ||
        !pread_exact(fd.get(), got, 0).ok() ||
        std::memcmp(got.data(), p.bytes.data() + p.tree->index_len() + f.offset, f.size) != 0) {
      std::fprintf(stderr, "receive: %s differs from the payload\n", f.path.c_str());
      return -1;
    }
  }
  return s;
}

// One thread making the payload's files below `into` and nothing else: the folders
// are made first, not timed.
double floor_once(const Payload& p, const fs::path& into) {
  for (const PackedFolder& folder : p.tree->folders) fs::create_directories(into / folder.path.native());
  const UniqueFd dir(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  const auto t0 = Clock::now();
  for (const PackedFile& f : p.tree->files) {
    const UniqueFd fd(::openat(dir.get(), f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const auto bytes = std::span(p.bytes).subspan(p.tree->index_len() + f.offset, f.size);
    if (!fd || !write_all(fd.get(), bytes).ok()) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The listing and eight lanes reading the tree source to its end; the hash checked.
double send_once(const fs::path& top, const std::string& expected) {
  const auto t0 = Clock::now();
  Result<std::shared_ptr<const PackedTree>> listed = list_tree(top);
  if (!listed.ok()) return -1;
  TreeSource source(std::move(listed).value());
  const uint64_t size = source.tree().payload_size();
  if (!source.start(bench::kLaneBlock).ok()) return -1;
  std::vector<std::unique_ptr<ChunkStream>> streams;
  for (int i = 0; i < kSendLanes; ++i) {
    Result<std::unique_ptr<ChunkStream>> s = source.chunk_stream();
    if (!s.ok()) return -1;
    streams.push_back(std::move(s).value());
  }
  std::vector<char> oks(kSendLanes, 0);
  {
    std::vector<std::jthread> lanes;
    for (int i = 0; i < kSendLanes; ++i) lanes.emplace_back([&, i] { oks[i] = bench::drain_chunks(*streams[i], size); });
  }
  const Result<std::optional<std::string>> hash = source.finish();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (char ok : oks) {
    if (!ok) return -1;
  }
  if (!hash.ok() || !*hash || **hash != expected) {
    std::fprintf(stderr, "send: the source's hash is not the payload's\n");
    return -1;
  }
  return s;
}

double tar_run(std::vector<std::string> argv) {
  const bench::MeasuredRun run = bench::run_measured(std::move(argv));
  return run.exit == 0 ? run.seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = int_arg(argc, argv, "--folders", 100);
  const int per_folder = int_arg(argc, argv, "--files", 1000);
  const int rounds = bench::iterations_arg(argc, argv, 3);
  const test::ScratchDir scratch("/dev/shm");
  const fs::path src = scratch / "src";
  const fs::path top = src / "photos";
  write_tree(top, folders, per_folder);
  const fs::path tar_file = scratch / "photos.tar";
  if (tar_run({"tar", "-cf", tar_file.string(), "-C", src.string(), "photos"}) < 0) {
    std::fprintf(stderr, "cannot make the tar (is tar installed?)\n");
    return 1;
  }
  const Payload p = payload_of(top);
  const double files = static_cast<double>(p.tree->files.size());
  const fs::path ours = scratch / "ours";
  const fs::path theirs = scratch / "theirs";
  fs::create_directories(ours);
  fs::create_directories(theirs);

  if (const char* only = text_arg(argc, argv, "--only")) {
    const bool receive = std::strcmp(only, "receive") == 0;
    const double s = receive ? best_of(rounds, [&] { return receive_once(p, ours); }, [&] { remove_quietly(ours / "photos"); })
                             : best_of(rounds, [&] { return send_once(top, p.blake3); }, [] {});
    std::printf("%s %.0f files/s (%.3f s)\n", receive ? "receive" : "send", files / s, s);
    return s < 0 ? 1 : 0;
  }
  const double recv = best_of(rounds, [&] { return receive_once(p, ours); }, [&] { remove_quietly(ours / "photos"); });
  const double tar_x = best_of(
      rounds, [&] { return tar_run({"tar", "-xf", tar_file.string(), "--no-same-owner", "-C", theirs.string()}); },
      [&] { remove_quietly(theirs / "photos"); });
  const double bare = best_of(rounds, [&] { return floor_once(p, theirs); }, [&] { remove_quietly(theirs / "photos"); });
  const double send = best_of(rounds, [&] { return send_once(top, p.blake3); }, [] {});
  const double tar_c = best_of(rounds, [&] { return tar_run({"tar", "-cf", "/dev/null", "-C", src.string(), "photos"}); },
                               [] {});
  const std::string piped = "tar -cf - -C '" + src.string() + "' photos | cat > /dev/null";
  const double tar_c_read = best_of(rounds, [&] { return tar_run({"sh", "-c", piped}); }, [] {});
  if (recv < 0 || tar_x < 0 || bare < 0 || send < 0 || tar_c < 0 || tar_c_read < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  std::printf("%.0f files of %llu bytes in %d folders, %llu payload bytes, best of %d\n", files,
              static_cast<unsigned long long>(kFileBytes), folders, static_cast<unsigned long long>(p.bytes.size()),
              rounds);
  std::printf("receive  tree sink %8.0f files/s (%.3f s)   tar -x %8.0f files/s (%.3f s)   ours/tar %.2f\n",
              files / recv, recv, files / tar_x, tar_x, tar_x / recv);
  std::printf("         one thread's openat+write+close %8.0f files/s (%.3f s)   floor/tar %.2f\n", files / bare, bare,
              tar_x / bare);
  std::printf("send     listing + tree source %8.0f files/s (%.3f s)   tar -c >/dev/null %8.0f files/s (%.3f s)   "
              "ours/tar %.2f\n",
              files / send, send, files / tar_c, tar_c, tar_c / send);
  std::printf("         tar -c | cat %8.0f files/s (%.3f s)   ours/tar %.2f\n", files / tar_c_read, tar_c_read,
              tar_c_read / send);
  return 0;
}
