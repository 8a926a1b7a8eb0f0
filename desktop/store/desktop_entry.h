// Writes values of Desktop Entry files (autostart entries, link handlers) so that the
// desktop reads back exactly what was meant: a program path with blanks, quotes, "$"
// or "%" stays one argument and can never become a second command. Nothing here runs
// a shell or touches a file.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarlume {

// One argument of an Exec value: as it is when it holds none of the reserved
// characters (blank, tab, line break, " ' \ > < ~ | & ; $ * ? # ( ) `) and is not
// empty, else wrapped in double quotes with ", `, $ and \ escaped by a backslash; in
// both forms every "%" is doubled, so no field code can appear in it. The result still
// goes through desktop_entry_value_escape as part of the whole value.
// Fails: never (bytes pass through; the caller checks UTF-8). Thread: any.
std::string desktop_entry_exec_quote(std::string_view argument);

// The escapes of a string value in a Desktop Entry file, applied after the Exec
// quoting: "\" becomes "\\", line feed "\n", carriage return "\r", tab "\t", and a
// leading blank "\s". Fails: never. Thread: any.
std::string desktop_entry_value_escape(std::string_view value);

// A whole Exec value, ready after "Exec=": each word quoted (desktop_entry_exec_quote),
// joined by single blanks, then escaped (desktop_entry_value_escape). `field_code`
// ("%u", "%F", ...; empty for none) follows the words unquoted.
// Fails: never. Thread: any.
std::string desktop_entry_exec(std::span<const std::string> words, std::string_view field_code = {});

}  // namespace tarlume
