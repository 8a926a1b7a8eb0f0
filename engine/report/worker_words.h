// The words of the transfer worker's lines on standard error, which the window reads
// back (desktop/jobs/progress_lines): every writer and the reader take them from here,
// so that a line the worker writes is one the window knows.
#pragma once

#include <array>
#include <string_view>

namespace tarlume {

// Line prefixes, each followed by its fields and a line feed.
inline constexpr std::string_view kStepLinePrefix = "tarlume-step: ";      // <word> <done> <total>, or "none"
inline constexpr std::string_view kLanesLinePrefix = "tarlume-lanes: ";    // <count>[ <source>]
inline constexpr std::string_view kRouteLinePrefix = "tarlume-route: ";    // <word>[+check] | udp+https <count>
inline constexpr std::string_view kReusedLinePrefix = "tarlume-reused: ";  // <bytes>
inline constexpr std::string_view kNoteLinePrefix = "tarlume: ";           // a note or warning

// The step words, and the one that clears the step.
inline constexpr std::array<std::string_view, 5> kStepWords = {"server", "compare", "reuse", "check", "settle"};
inline constexpr std::string_view kNoStepWord = "none";

// Begins the outcome's error when the fast route's port gave no answer: the settlement
// reads it as a route failure.
inline constexpr std::string_view kNoReachPortPhrase = "could not reach the transfer port";

}  // namespace tarlume
