// Makes the phase line of a running transfer.
#include "sync/pass/transfer_phase.h"

namespace tarlume {
namespace {

// The step's own line; empty for a step kind not known here.
std::string_view step_text(std::string_view kind, bool uploading) {
  if (kind == "compare") return "Comparing with your copy";
  if (kind == "check") return "Checking the file";
  if (kind == "reuse") return "Reusing what is already there";
  if (kind == "settle") return uploading ? "All sent. The server is saving the file" : "Saving the file";
  if (kind == "verify") return uploading ? "All sent. The server is verifying the file" : "Verifying";
  if (kind == "server") return "Checking the server's copy";
  return {};
}

std::string_view route_label(std::string_view route) {
  if (route == "udp") return "Tarlume (UDP)";
  if (route == "tcp") return "Tarlume (TCP)";
  return "HTTPS";
}

}  // namespace

std::string transfer_phase_text(std::string_view base, bool busy, const TransferInfo& info, uint64_t now_ns) {
  if (busy) return "Waiting for the server (busy)";
  if (info.step) {
    const std::string_view s = step_text(info.step->kind, base == "Uploading");
    if (!s.empty()) return std::string(s);
  }
  if (info.message) {
    const uint64_t at = info.message->at_ns;
    // A clock that went backwards still shows the message.
    if (now_ns < at || (now_ns - at) / 1'000'000'000 <= kPhaseMessageSecs) return info.message->text;
  }
  if (!info.route) return std::string(base);
  if (*info.route == "https" && info.probing) return std::string(base) + " over HTTPS. Checking for a faster route";
  return std::string(base) + " over " + std::string(route_label(*info.route));
}

}  // namespace tarlume
