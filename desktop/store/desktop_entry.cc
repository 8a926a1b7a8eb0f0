/*
 * Builds an Exec value in two layers that must run in this order. desktop_entry_exec quotes each
 * word for the command line, joins the words, then escapes the joined line once for the file. A
 * reader undoes the layers in reverse, so the backslashes added by quoting are themselves doubled.
 */
#include "desktop/store/desktop_entry.h"

namespace tarlume {

namespace {

bool reserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string desktop_entry_exec_quote(std::string_view argument) {
  // An empty argument must become a pair of quotes, or it would vanish between the joining blanks.
  bool quote = argument.empty();
  for (const char c : argument) quote = quote || reserved(c);
  std::string out;
  out.reserve(argument.size() + 8);
  if (quote) out += '"';
  for (const char c : argument) {
    // For example a$b becomes "a\$b" here and "a\\$b" after desktop_entry_value_escape.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_entry_value_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry_exec(std::span<const std::string> words, std::string_view field_code) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += desktop_entry_exec_quote(w);
  }
  if (!field_code.empty()) {
    if (!line.empty()) line += ' ';
    line += field_code;
  }
  return desktop_entry_value_escape(line);
}

}  // namespace tarlume
