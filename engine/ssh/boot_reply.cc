#include "engine/ssh/boot_reply.h"

namespace tarlume {

void json_fields(json::Fields& f, BootReply& reply) {
  f.name("BootReply");
  f.required("version", reply.version);
  f.optional("port", reply.port);
  f.optional("tcp_port", reply.tcp_port);
  f.defaulted("paths", reply.paths);
  f.defaulted("conn_ids", reply.conn_ids);
  f.optional("error", reply.error);
}

Result<BootReply> BootReply::read(std::string_view line) {
  // The record reader also takes the fields as an array; a reply is an object only.
  json::Parser probe(line);
  TL_TRY(probe.begin_map("struct BootReply"));
  BootReply reply;
  TL_TRY(json::read(line, reply));
  return reply;
}

}  // namespace tarlume
