/*
 * Builds successful replies from plain values: text passes through the JSON writer, while a
 * number's decimal digits already are JSON.
 */
#include "desktop/app/command_reply.h"

#include "base/json_write.h"

namespace tarlume {

CommandReply reply_text(std::string_view text) {
  std::string out;
  json::Writer(out).value(text);
  return reply_json(std::move(out));
}

CommandReply reply_number(uint64_t n) { return reply_json(std::to_string(n)); }

}  // namespace tarlume
