/*
 * Starts one ssh child per stream, wraps the child's two pipes as a RawStream and passes the
 * finished set to stream_handshake, which keys it. Until that call the children belong to this
 * code, so a spawn that fails part way goes through release_streams. From the call on, the
 * handshake closes the streams itself when it fails.
 */
#include "engine/ssh/ssh_streams.h"

#include <utility>

#include "engine/ssh/boot_request.h"
#include "engine/ssh/ssh_command.h"
#include "engine/stream/stream_handshake.h"
#include "engine/sys/child_process.h"

namespace tarlume {
namespace {

// Closes the pipes of streams that never reached the hello; their children end on the
// closed input or are killed.
void release_streams(std::vector<RawStream> streams) {
  StreamSet set;
  for (RawStream& s : streams) {
    // Both pipes close before close_streams gets the child, so the child already sees its input
    // end.
    s.reader.reset();
    s.writer.reset();
    // An ssh stream has no socket; the empty entry keeps sockets and children matched by index.
    set.sockets.emplace_back();
    set.children.push_back(std::move(s.child));
  }
  close_streams({}, std::move(set));
}

}  // namespace

Result<SshStreams> open_ssh_streams(const SshRoute& route, uint64_t count, std::span<const uint8_t, kSecretLen> secret,
                                    uint32_t conn_id) {
  if (!route.tcp_port) return Error::msg("the remote side has no TCP port open");
  std::vector<RawStream> streams;
  // Outside the hello's range nothing is started: the hello refuses the count itself.
  const uint64_t started = count >= 1 && count <= kMaxStreams ? count : 0;
  const std::string relay = relay_command(route.endpoint.remote_path, *route.tcp_port);
  for (uint64_t i = 0; i < started; ++i) {
    SshCommand command;
    if (route.askpass != nullptr) {
      command = askpass_environment(route.endpoint, *route.askpass);
    } else {
      command.argv.push_back(route.endpoint.ssh_program);
      for (std::string& o : ssh_options(route.endpoint)) command.argv.push_back(std::move(o));
      command.unset = withheld_variables(route.endpoint);
    }
    // The "--" ends ssh's options, so a login beginning with a dash cannot be read as one. "-T"
    // asks for no remote terminal, which could alter binary frames.
    command.argv.insert(command.argv.end(), {"-T", "--", route.login, relay});
    ChildSpec spec;
    spec.argv = std::move(command.argv);
    spec.env = std::move(command.env);
    spec.unset = std::move(command.unset);
    spec.in = ChildIo::Pipe;
    spec.out = ChildIo::Pipe;
    Result<ChildProcess> child = spawn_child(spec);
    if (!child.ok()) {
      release_streams(std::move(streams));
      return std::move(child).error().context("cannot run " + route.endpoint.ssh_program);
    }
    RawStream stream;
    // The two descriptors are taken out first, because the move below hands the rest of the child
    // over.
    stream.reader = std::move(child->stdout_fd);
    stream.writer = std::move(child->stdin_fd);
    stream.child = std::move(child).value();
    streams.push_back(std::move(stream));
  }
  TL_ASSIGN(std::vector<StreamPair> pairs, stream_handshake(std::move(streams), secret, conn_id));
  return SshStreams{std::move(pairs), "SSH x" + std::to_string(count)};
}

}  // namespace tarlume
