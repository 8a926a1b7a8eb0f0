// The client's side of a transfer over TCP streams, as the sessions will run it:
// open_tcp_streams, then the engine's stream sender or receiver, the Error a failing
// sender owes its receiver, and close_streams. For the tests against the stream peer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "engine/data/file_source.h"
#include "engine/receiver/receive_lanes.h"
#include "engine/session/tcp_streams.h"
#include "engine/stream/stream_receiver.h"
#include "engine/stream/stream_sender.h"
#include "proto/peer_error.h"
#include "tests/peer/stream_peer.h"

namespace tarlume::test {

inline std::array<uint8_t, kSecretLen> stream_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x5a ^ (3 * i));
  return s;
}

inline constexpr uint32_t kStreamConnId = 0x51a7e;

// How a client's transfer ended: an empty status when it succeeded.
struct StreamClientEnd {
  std::string status;
  std::optional<StreamReport> report;
  std::string label;
};

inline StreamClientEnd client_end(Result<StreamReport> r, std::string label) {
  StreamClientEnd end;
  end.label = std::move(label);
  if (r.ok()) {
    end.report = *r;
  } else {
    end.status = r.error().text();
  }
  return end;
}

// Sends `file` to the peer at `address` over `streams` streams, with its hash known
// beforehand when `known` says so.
inline StreamClientEnd client_send(const SockAddr& address, uint64_t streams, const std::filesystem::path& file,
                                   const StreamSendOptions& options = {},
                                   const std::optional<KnownFileHash>& known = std::nullopt) {
  Result<TcpStreams> opened = open_tcp_streams(address, streams, "", stream_secret(), kStreamConnId);
  if (!opened.ok()) return client_end(std::move(opened).error(), "");
  Result<std::unique_ptr<FileSource>> source = FileSource::open(file, known);
  if (!source.ok()) return client_end(std::move(source).error(), opened->label);
  SplitStreams split = split_stream_set(std::move(opened->pairs));
  Result<StreamReport> sent = send_over_streams(split.readers, split.writers, split.set, **source, options);
  if (!sent.ok() && !split.writers.empty() && sent.error().text().rfind("receiver: ", 0) != 0) {
    (void)send_control_msg(split.writers[0], MsgError{tidy_error_text(sent.error().text())});
  }
  split.readers.clear();
  close_streams(std::move(split.writers), std::move(split.set));
  return client_end(std::move(sent), opened->label);
}

// Receives the peer's offer into `folder` as `name`.
inline StreamClientEnd client_receive(const SockAddr& address, uint64_t streams, const std::filesystem::path& folder,
                                      const StreamReceiveOptions& options = {}, const std::string& name = "got.bin") {
  Result<TcpStreams> opened = open_tcp_streams(address, streams, "", stream_secret(), kStreamConnId);
  if (!opened.ok()) return client_end(std::move(opened).error(), "");
  TransferSettings settings;
  settings.report = false;
  settings.verify = options.verify;
  const SinkOpener opener = make_sink_opener(ReceiveDest{ReceiveDest::Named{folder.string(), name}}, settings);
  return client_end(receive_over_streams(std::move(opened->pairs), opener, options), opened->label);
}

// Peer options for this secret: sending `file`, or receiving into `folder`.
inline testpeer::StreamPeerOptions peer_sending(const std::filesystem::path& file) {
  testpeer::StreamPeerOptions o;
  o.secret = stream_secret();
  o.send_path = file.string();
  return o;
}
inline testpeer::StreamPeerOptions peer_receiving(const std::filesystem::path& folder) {
  testpeer::StreamPeerOptions o;
  o.secret = stream_secret();
  o.receive_folder = folder.string();
  return o;
}

inline std::unique_ptr<testpeer::StreamPeer> start_stream_peer(testpeer::StreamPeerOptions options) {
  Result<std::unique_ptr<testpeer::StreamPeer>> peer = testpeer::StreamPeer::start(std::move(options));
  if (!peer.ok()) {
    ADD_FAILURE() << peer.error().text();
    return nullptr;
  }
  return std::move(peer).value();
}

}  // namespace tarlume::test
