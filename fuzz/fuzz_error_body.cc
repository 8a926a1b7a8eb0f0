// Feeds the error-body reader any body, under a status taken from bytes 0 and 1 (400 to
// 599). A body it reads must read back equal from its own fields re-encoded (skipped
// keys are not checked for UTF-8, as serde does not, so it need not be a JSON document);
// the reply's failure is a Refused of that status with the body's code, and its message
// when it has one (a Mismatch for 426, this client having an identity); an unreadable
// body gives a Refused with an empty code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"
#include "receive/api/ticket_request.h"
#include "version/client_identity.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const tarlume::ServerClient& client() {
  static const tarlume::ServerClient c =
      tarlume::ServerClient::make("https://192.0.2.10:8443", tarlume::user_agent_text()).value();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tarlume::HttpReply reply;
  reply.status = static_cast<uint16_t>(400 + (data[0] | data[1] << 8) % 200);
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::optional<tarlume::ErrorDetail> detail = tarlume::read_error_body(reply);
  const tarlume::Error failure = tarlume::ticket_reply_error(client(), reply);
  if (reply.status == 426) {
    check(failure.holds<tarlume::Mismatch>() && !failure.text().empty());
  } else {
    const tarlume::Refused* refused = failure.find<tarlume::Refused>();
    check(refused != nullptr && refused->status() == reply.status && !failure.text().empty());
    check(refused->code() == (detail ? detail->code : std::string()));
    if (detail && !detail->message.empty()) check(failure.text() == detail->message);
  }
  if (!detail) return 0;

  tarlume::HttpReply again;
  again.status = reply.status;
  again.body = "{\"error\":" + tarlume::json::to_text(*detail) + "}";
  check(tarlume::read_error_body(again) == detail);
  return 0;
}
