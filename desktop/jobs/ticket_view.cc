#include "desktop/jobs/ticket_view.h"

#include <limits>
#include <string_view>

#include "base/unicode_case.h"
#include "receive/files/safe_name.h"

namespace tarlume {
namespace {

constexpr uint16_t kHttpsPort = 443;
// No file or stream is larger: file sizes are signed 64-bit.
constexpr uint64_t kLargestRealSize = std::numeric_limits<int64_t>::max();

std::string local_file_name(const Ticket& t) {
  if (t.v == 2 && t.d == "download") return sanitize_file_name(t.n);
  // The name the worker writes, so that the offer's checks look at the file it makes.
  if (t.d == "download") return ticket_file_label(t.n);
  std::string_view name = t.n;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

TicketView ticket_view(const Ticket& t) {
  ServerAddress address = split_server_address(t.h, t.w);
  TicketView view;
  view.host = std::move(address.host);
  view.web_port = address.port == kHttpsPort ? 0 : address.port;
  view.direction = t.d;
  view.remote_path = t.n;
  view.file_name = local_file_name(t);
  view.size = t.b <= kLargestRealSize ? t.b : 0;  // a size that cannot be real is not known
  view.folder = t.v == 2 && t.d == "upload";
  view.root_name = t.r;
  view.start_by = t.x;
  view.set = t.v == 2 && t.d == "download";
  view.file_count = t.c;
  view.resume_hours = t.k;
  return view;
}

std::optional<TicketView> upload_ticket_to(std::string_view issued, const TicketView& server) {
  Result<Ticket> parsed = Ticket::parse(issued);
  if (!parsed.ok()) return std::nullopt;
  TicketView view = ticket_view(*parsed);
  if (view.direction != "upload" || !equals_ascii_nocase(view.host, server.host) || view.web_port != server.web_port) {
    return std::nullopt;
  }
  return view;
}

void json_fields(json::Fields& f, TicketView& view) {
  f.name("TicketView");
  f.required("host", view.host);
  // The standard port is never written: both 0 and 443 mean it.
  if (f.mode() == json::Fields::Mode::Read || (view.web_port != 0 && view.web_port != kHttpsPort)) {
    f.defaulted("webPort", view.web_port);
  }
  f.required("direction", view.direction);
  f.required("remotePath", view.remote_path);
  f.required("fileName", view.file_name);
  f.required("size", view.size);
  f.defaulted("folder", view.folder);
  f.defaulted("rootName", view.root_name);
  f.defaulted("startBy", view.start_by);
  f.defaulted("set", view.set);
  f.defaulted("fileCount", view.file_count);
  f.defaulted("resumeHours", view.resume_hours);
}

}  // namespace tarlume
