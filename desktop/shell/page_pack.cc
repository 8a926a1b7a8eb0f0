// page-pack: a build-time tool that compresses page files with Brotli into a C++ source
// holding one table of byte arrays, so the program carries its page and reads no file.
//
// usage: page-pack OUT.cc NAMESPACE_FUNCTION ROOT=PREFIX [ROOT=PREFIX ...]
// Every regular file under ROOT becomes the entry PREFIX + its path below ROOT; a file
// whose kind it does not know stops the build, so no page file goes out with a guessed
// type.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string>& mime_types() {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  return types;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "page-pack: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: page-pack OUT.cc FUNCTION ROOT=PREFIX...");
  const std::string out_path = argv[1];
  const std::string function = argv[2];
  struct Entry {
    std::string path, mime;
    std::vector<uint8_t> packed;
    size_t size = 0;
  };
  std::vector<Entry> entries;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return fail("not ROOT=PREFIX: " + arg);
    const fs::path root = arg.substr(0, eq);
    const std::string prefix = arg.substr(eq + 1);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const fs::path file = it->path();
      const std::string name = fs::relative(file, root).generic_string();
      if (name.find_first_of("\"\\") != std::string::npos) return fail("a quote or backslash in " + name);
      auto type = mime_types().find(file.extension().string());
      if (type == mime_types().end()) return fail("no known type for " + file.string());
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return fail("cannot read " + file.string());
      std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
      size_t packed_size = packed.size();
      if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                 reinterpret_cast<const uint8_t*>(bytes.data()), &packed_size, packed.data())) {
        return fail("cannot compress " + file.string());
      }
      packed.resize(packed_size);
      entries.push_back({prefix + "/" + name, type->second,
                         std::move(packed), bytes.size()});
    }
    if (ec) return fail("cannot walk " + root.string() + ": " + ec.message());
  }
  // Sorted, so the program finds a path by binary search and the output is the same
  // from one build to the next.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::ostringstream out;
  out << "// Made by page-pack at build time; not edited by hand.\n"
         "#include \"desktop/shell/page_files.h\"\n\nnamespace tarlume {\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "const unsigned char kFile" << i << "[] = {";
    for (size_t b = 0; b < entries[i].packed.size(); ++b) {
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(entries[i].packed[b]) << ",";
    }
    out << "\n};\n";
  }
  out << "const PageFile kFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].path << "\", \"" << entries[i].mime << "\", {kFile" << i << ", sizeof kFile" << i
        << "}, " << entries[i].size << "u},\n";
  }
  out << "};\n}  // namespace\n\nstd::span<const PageFile> " << function << "() { return kFiles; }\n\n"
      << "}  // namespace tarlume\n";
  const std::string text = out.str();
  // Written only when it changed, so an unchanged page rebuilds nothing.
  std::ifstream old(out_path, std::ios::binary);
  const std::string was((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (was == text) return 0;
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) return fail("cannot write " + out_path);
  return 0;
}
