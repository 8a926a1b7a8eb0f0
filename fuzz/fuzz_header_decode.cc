// Feeds arbitrary datagrams to header_decode and arbitrary bytes to a varint_read loop.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proto/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void header(std::span<const uint8_t> in) {
  tarlume::Result<tarlume::PacketHeader> h = tarlume::header_decode(in);
  if (!h.ok()) {
    const std::string text = h.error().text();
    check(text == "packet too short" || text == "packet number out of range" ||
          text.starts_with("unknown protocol version "));
    return;
  }
  check(in.size() >= tarlume::kMinPacketLen && h->pn < tarlume::kPacketNumberLimit);
  // Encoding it again gives the same bytes, the unread reserved ones aside.
  std::array<uint8_t, tarlume::kHeaderLen> out;
  tarlume::header_encode(*h, out);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i != 2 && i != 3) check(out[i] == in[i]);
  }
}

void varints(std::span<const uint8_t> in) {
  std::vector<uint8_t> again;
  size_t pos = 0;
  // Bounded: every read moves pos forward by at least one byte.
  while (pos < in.size()) {
    tarlume::Result<tarlume::VarintRead> r = tarlume::varint_read(in, pos);
    if (!r.ok()) {
      check(r.error().text() == "truncated number");
      break;
    }
    check(r->next > pos && r->next <= in.size() && r->next - pos <= 8);
    check(r->value < tarlume::kPacketNumberLimit);
    again.clear();
    tarlume::varint_write(again, r->value);
    check(again.size() <= r->next - pos);
    tarlume::Result<tarlume::VarintRead> back = tarlume::varint_read(again, 0);
    check(back.ok() && back->value == r->value && back->next == again.size());
    pos = r->next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  header(in);
  varints(in);
  return 0;
}
