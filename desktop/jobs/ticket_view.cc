#include "desktop/jobs/ticket_view.h"

#include <string_view>

#include "receive/files/safe_name.h"

namespace tarlume {
namespace {

constexpr uint16_t kHttpsPort = 443;

std::string local_file_name(const Ticket& t) {
  if (t.v == 2 && t.d == "download") return sanitize_file_name(t.n);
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
  view.size = t.b;
  view.folder = t.v == 2 && t.d == "upload";
  view.root_name = t.r;
  view.start_by = t.x;
  view.set = t.v == 2 && t.d == "download";
  view.file_count = t.c;
  view.resume_hours = t.k;
  return view;
}

void json_write(json::Writer& w, const TicketView& view) {
  w.begin_object().field("host", view.host);
  if (view.web_port != 0 && view.web_port != kHttpsPort) w.field("webPort", view.web_port);
  w.field("direction", view.direction)
      .field("remotePath", view.remote_path)
      .field("fileName", view.file_name)
      .field("size", view.size)
      .field("folder", view.folder)
      .field("rootName", view.root_name)
      .field("startBy", view.start_by)
      .field("set", view.set)
      .field("fileCount", view.file_count)
      .field("resumeHours", view.resume_hours)
      .end_object();
}

}  // namespace tarlume
