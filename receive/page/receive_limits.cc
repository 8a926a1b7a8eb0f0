/*
 * Compares the chosen files with a page's limits and builds one sentence for each limit they
 * break. Types are judged file by file, the count from the list's length, and the two byte limits
 * from one shared total. The limits are tested independently, so a single choice can yield several
 * sentences, and the byte sentences take their wording of sizes from the decimal formatter.
 */
#include "receive/page/receive_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tarlume {
namespace {

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string file_type(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot alone makes no type: ".profile" gives an empty type, while "a.tar.GZ" gives
  // ".gz" and "a." gives ".".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string type(name.substr(dot));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

std::string types_text(const std::vector<std::string>& types) {
  std::string out;
  for (size_t k = 0; k < types.size(); ++k) {
    // The last separator is "and": three types read ".jpg, .png and .pdf", two read ".jpg and
    // .png", and one stands alone.
    if (k > 0) out += k + 1 == types.size() ? " and " : ", ";
    out += types[k];
  }
  return out;
}

}  // namespace

std::vector<std::string> receive_check_limits(const SendInfo& page, std::span<const PlannedFile> files) {
  std::vector<std::string> sentences;
  if (files.empty()) return sentences;

  if (!page.allowed_types.empty()) {
    std::string_view first_refused;
    size_t refused = 0;
    for (const PlannedFile& file : files) {
      const std::string_view name = file_name(file.path);
      const std::string type = file_type(name);
      // A file without a type has an empty string here, so it is refused unless the page's list
      // holds an empty entry.
      if (std::find(page.allowed_types.begin(), page.allowed_types.end(), type) != page.allowed_types.end()) continue;
      // Only the first refused name is kept, as a view into the caller's `files`, and later ones
      // are just counted. Three refusals name the first and add "and 2 other files".
      if (refused++ == 0) first_refused = name;
    }
    if (refused > 0) {
      std::string others;
      if (refused == 2) others = " and 1 other file";
      if (refused > 2) others = " and " + std::to_string(refused - 1) + " other files";
      sentences.push_back("This link takes only " + types_text(page.allowed_types) + " files. Remove \"" +
                          std::string(first_refused) + "\"" + others + ".");
    }
  }

  if (page.max_files && *page.max_files < files.size()) {
    sentences.push_back("This link takes up to " + std::to_string(*page.max_files) + " file" +
                        (*page.max_files == 1 ? "" : "s") + " at a time, and " + std::to_string(files.size()) +
                        " are chosen.");
  }

  uint64_t total = 0;
  // Saturates rather than wraps, so no sum can slip under a limit.
  for (const PlannedFile& file : files) total = file.size > UINT64_MAX - total ? UINT64_MAX : total + file.size;

  // Both byte limits use the same total, so a send over each of them gets both sentences.
  if (page.max_bytes_per_submission && *page.max_bytes_per_submission < total) {
    sentences.push_back("This link takes up to " + format_size_decimal(*page.max_bytes_per_submission) +
                        " at a time, and what is chosen comes to " + format_size_decimal(total) + ".");
  }
  if (page.room_left && *page.room_left < total) {
    sentences.push_back("This link has room for " + format_size_decimal(*page.room_left) +
                        " more, and what is chosen comes to " + format_size_decimal(total) + ".");
  }
  return sentences;
}

std::string format_size_decimal(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The unit bound keeps the index inside the table: past PB the number itself grows, as in "2000
  // PB".
  while (v >= 1000.0 && unit + 1 < std::size(kUnits)) {
    v /= 1000.0;
    ++unit;
  }
  // The nearest whole number decides the form: 1500 bytes is 1.5, 0.5 away from 2, and gives "1.5
  // KB", while 1040 is 1.04, only 0.04 away from 1, and gives "1 KB". 9960 is 9.96 and gives "10
  // KB", not "10.0 KB".
  const double r = std::round(v);
  // to_chars, not printf: the window sets the user's locale, whose decimal comma would
  // give "1,5 MB". It rounds as printf does in the C locale: the double's exact value, a
  // tie to the even digit.
  char text[32];
  const std::to_chars_result end = v < 10.0 && std::fabs(v - r) > 0.05
                                       ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1)
                                       : std::to_chars(text, text + sizeof text, r, std::chars_format::fixed, 0);
  std::string out(text, end.ptr);
  out += ' ';
  out += kUnits[unit];
  return out;
}

}  // namespace tarlume
