// Feeds the update check's readers two texts, split at the first newline: a version
// read as the release feed reads it writes back to a text that reads to the same
// version; the release order never calls a version newer than itself nor two versions
// each newer than the other; the version check's numbers and a redirect's Location
// never fail but by returning nothing, and a followed Location stays on https with a
// path from the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/link/release_feed.h"
#include "desktop/link/server_version_check.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string written(const tarlume::ReleaseVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (v.release) return out;
  out += "-";
  for (size_t i = 0; i < v.pre_release.size(); ++i) {
    if (i != 0) out += ".";
    const tarlume::PreReleasePart& p = v.pre_release[i];
    out += p.numeric ? std::to_string(p.number) : p.text;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\n');
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);

  const std::optional<tarlume::ReleaseVersion> va = tarlume::parse_release_version(a);
  const std::optional<tarlume::ReleaseVersion> vb = tarlume::parse_release_version(b);
  if (va) {
    check(tarlume::parse_release_version(written(*va)) == va);
    check(!tarlume::release_newer(*va, *va));
  }
  if (va && vb) check(!(tarlume::release_newer(*va, *vb) && tarlume::release_newer(*vb, *va)));
  (void)tarlume::read_version_numbers(a);

  const tarlume::FeedPlace from{"https://site.test", "/releases/desktop/latest/desktop.json"};
  const tarlume::Result<tarlume::FeedPlace> to = tarlume::follow_location(from, a);
  if (to.ok()) check(to->origin.rfind("https://", 0) == 0 && !to->target.empty() && to->target[0] == '/');
  return 0;
}
