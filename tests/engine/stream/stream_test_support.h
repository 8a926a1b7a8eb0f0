// Keyed streams over socketpairs for the stream tests, without a hello: both ends'
// keys come from one random master, as a handshake would derive them.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "engine/stream/stream_set.h"
#include "proto/crypto.h"

namespace tarlume::test {

// Stream i of `client` is connected to stream i of `server`; the server's open key
// is the client's seal key and the other way round. Each pair owns its socket: the
// reader and the writer are duplicates of it.
struct KeyedStreams {
  std::vector<StreamPair> client;
  std::vector<StreamPair> server;
};

inline StreamPair stream_pair_over(int fd, const Prk& master, uint16_t index, Direction seal) {
  const Direction open = seal == Direction::ClientToServer ? Direction::ServerToClient : Direction::ClientToServer;
  return StreamPair{
      StreamReader{derive_stream_key(master, open, index), UniqueFd(::dup(fd))},
      StreamWriter{derive_stream_key(master, seal, index), UniqueFd(::dup(fd))},
      UniqueFd(fd),
      std::nullopt,
  };
}

inline KeyedStreams keyed_pairs(size_t n) {
  Prk master{};
  random_bytes(master);
  KeyedStreams out;
  for (size_t i = 0; i < n; ++i) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    out.client.push_back(stream_pair_over(fds[0], master, static_cast<uint16_t>(i), Direction::ClientToServer));
    out.server.push_back(stream_pair_over(fds[1], master, static_cast<uint16_t>(i), Direction::ServerToClient));
  }
  return out;
}

}  // namespace tarlume::test
