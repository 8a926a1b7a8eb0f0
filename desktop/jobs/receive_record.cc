#include "desktop/jobs/receive_record.h"

namespace tarlume {

void json_fields(json::Fields& f, Receive& r) {
  f.name("Receive");
  // The token comes only from the server's redeem reply, never from a stored record.
  if (f.mode() == json::Fields::Mode::Read) r.upload_token.reset();
  f.required("send", r.send);
  f.required("stage", r.stage);
  f.defaulted("problems", r.problems);
  // Defaulted rather than optional: the array form may end before it.
  f.defaulted("receipt", r.receipt);
  f.defaulted("origin", r.origin);
}

Result<std::optional<Receive>> read_receive(std::string_view text) {
  std::optional<Receive> receive;
  TL_TRY(json::read(text, receive));
  return receive;
}

void write_receive_entry(json::Writer& w, const std::optional<Receive>& receive) {
  w.field("receive", receive);
}

}  // namespace tarlume
