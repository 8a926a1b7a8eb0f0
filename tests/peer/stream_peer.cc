/*
 * Accepts TCP connections, groups them into sessions by their hello, and runs each complete
 * session on its own thread, either with the real stream engine or with a script that commits one
 * chosen fault. One acceptor thread reads the hellos and collects the streams; the last one of a
 * group starts run_session, which answers the handshake, moves the data and records a
 * StreamPeerEnd. Callers wait for that record by session index. The mutex guards the records, the
 * threads and the handles used to stop them, and the destructor shuts the sockets before it joins.
 */
#include "tests/peer/stream_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/stream/stream_handshake.h"
#include "engine/stream/stream_receiver.h"
#include "engine/stream/stream_threads.h"
#include "engine/tree/sink_open.h"
#include "proto/packet_key.h"
#include "proto/peer_error.h"
#include "proto/wire.h"
#include "tests/engine/stream/stream_test_support.h"
#include "tests/peer/peer_address.h"
#include "tests/peer/peer_source.h"
#include "tests/support/forwarding.h"

namespace tarlume::testpeer {
namespace {

using Nonce16 = std::array<uint8_t, kHandshakeNonceLen>;

// How long the peer waits for a hello, and for a step of a script.
constexpr timeval kHelloReadLimit{5, 0};
// This limits the wait for one event, not the whole script, so a slow transfer that keeps moving
// does not run into it.
constexpr auto kScriptWait = std::chrono::seconds(60);

// Reads until the client closes (or the socket's read limit passes), so that the
// peer's last words are read before its socket goes: closing with unread bytes in
// hand would reset the connection under them.
void drain(int fd) {
  uint8_t scratch[65536];
  for (;;) {
    const ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// A sink whose finish result is held back for a while: a slow check.
class HeldFinishSink final : public test::ForwardingSink {
 public:
  HeldFinishSink(std::unique_ptr<DataSink> inner, uint64_t hold_ns, std::function<void()> on_finish)
      : ForwardingSink(std::move(inner)), hold_ns_(hold_ns), on_finish_(std::move(on_finish)) {}
  // The inner check starts at once; only its result is held back. The callback runs before that
  // check begins, so a test can act while the client is still waiting.
  Status finish(bool verify, bool fsync) override {
    finish_at_ns_ = clock_now_ns();
    if (on_finish_) on_finish_();
    return inner().finish(verify, fsync);
  }
  std::optional<FinishResult> poll_finish() override {
    // With a hold of 200 ms, polls give nothing for the first 200 ms after finish, even if the
    // inner sink is ready. After that the inner sink's own answer decides.
    if (clock_now_ns() < finish_at_ns_ + hold_ns_) return std::nullopt;
    return inner().poll_finish();
  }

 private:
  uint64_t hold_ns_;
  std::function<void()> on_finish_;
  uint64_t finish_at_ns_ = 0;
};

// A source that notes what the receiver holds and takes its time to finish.
class WatchedSource final : public test::ForwardingSource {
 public:
  WatchedSource(std::unique_ptr<DataSource> inner, uint64_t hold_ns)
      : ForwardingSource(std::move(inner)), hold_ns_(hold_ns) {}
  void skip_ranges(std::span<const ByteRange> ranges) override {
    // The ranges are copied because the span refers to the caller's memory, and engine_send reads
    // them after the transfer is over. A second call replaces the first one's ranges.
    skipped.assign(ranges.begin(), ranges.end());
    inner().skip_ranges(ranges);
  }
  Result<std::optional<std::string>> finish() override {
    // The peer's stand-in for a slow hash of a big file; not a test's ordering.
    if (hold_ns_ > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(hold_ns_));
    return inner().finish();
  }

  std::vector<ByteRange> skipped;

 private:
  uint64_t hold_ns_;
};

// Writes one frame sealed as usual, then spoils a byte of its ciphertext (or tag).
Status write_flipped_frame(StreamWriter& writer, uint8_t type, uint64_t value, std::span<const uint8_t> payload) {
  // The buffer holds the header, the payload and room for the tag. The payload goes in as plain
  // text and is sealed in place.
  std::vector<uint8_t> frame(kFrameOverhead + payload.size());
  frame_header_encode(std::span<uint8_t, kFrameHeaderLen>(frame.data(), kFrameHeaderLen), type,
                      static_cast<uint32_t>(payload.size()), value);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderLen);
  // The counter advances as for a good frame, so the spoilt byte is the one thing wrong with it.
  writer.seal_key.seal(writer.counter++, frame, kFrameHeaderLen);
  // This is the first byte after the header. With an empty payload it falls on the tag instead of
  // on ciphertext.
  frame[kFrameHeaderLen] ^= 0x01;
  return stream_write_all(writer.writer.get(), frame);
}

// A header that announces one byte more than any frame may carry.
Status write_over_limit_header(StreamWriter& writer) {
  // The header goes out alone, with neither payload nor tag, so a receiver has to refuse it from
  // the announced length.
  std::array<uint8_t, kFrameHeaderLen> header{};
  frame_header_encode(header, FRAME_CONTROL, MAX_FRAME_PAYLOAD + 1, 0);
  return stream_write_all(writer.writer.get(), header);
}

// The fault's message in place of the first one of the peer's role, if it has one.
// True when it sent one.
Result<bool> send_first_fault(StreamFault fault, StreamWriter& writer, const std::string& text) {
  // A result of false means that the fault belongs to a later step and the script should go on. An
  // error means that the faulty message itself could not be written.
  if (fault == StreamFault::Error) {
    TL_TRY(send_control_msg(writer, MsgError{text}));
    return true;
  }
  if (fault == StreamFault::OverLimit) {
    TL_TRY(write_over_limit_header(writer));
    return true;
  }
  return false;
}

StreamPeerEnd failed_end(std::string text) {
  StreamPeerEnd end;
  end.status = std::move(text);
  return end;
}

}  // namespace

// The state shared by the acceptor, the session threads and the callers of StreamPeer. The
// options, listener and address are set before the acceptor starts, so the threads read them
// without the lock.
struct StreamPeer::Impl {
  StreamPeerOptions options;
  UniqueFd listener;
  SockAddr address;
  std::optional<Thread<void>> acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;                          // guarded by mutex
  // The position is the session's number. An entry without a value is a session that is still
  // running.
  std::vector<std::optional<StreamPeerEnd>> ends;  // guarded by mutex; one per session
  // Shutting a duplicate acts on the same socket as the session's own descriptor. The destructor
  // can thus end a session's reads without touching descriptors that the session thread owns and
  // may already have closed.
  std::vector<UniqueFd> shut_handles;              // guarded by mutex: dups to shut on stop
  std::vector<Thread<void>> sessions;              // guarded by mutex

  // The streams of one session that have arrived so far. A count of 0 marks an entry just created
  // by the map lookup.
  struct Pending {
    uint16_t count = 0;
    std::vector<UniqueFd> streams;  // by index
    uint16_t present = 0;
  };
  // The nonce is part of the key, so two sessions that use the same connection id are still kept
  // apart. Only take_stream touches the map, on the acceptor's thread, so it needs no lock.
  std::map<std::pair<uint32_t, Nonce16>, Pending> pending;  // the acceptor's own

  void accept_loop();
  void take_stream(UniqueFd stream);
  void run_session(uint64_t index, std::vector<UniqueFd> streams, Nonce16 client_nonce);
  void finish_session(uint64_t index, StreamPeerEnd end);

  Result<std::vector<StreamPair>> answer(std::vector<UniqueFd>& streams, const Nonce16& client_nonce);
  StreamPeerEnd engine_receive(std::vector<StreamPair> pairs);
  StreamPeerEnd engine_send(std::vector<StreamPair> pairs);
  StreamPeerEnd scripted_receive(std::vector<StreamPair> pairs);
  StreamPeerEnd scripted_send(std::vector<StreamPair> pairs);
};

Result<std::unique_ptr<StreamPeer>> StreamPeer::start(StreamPeerOptions options) {
  const std::optional<SockAddr> listen = SockAddr::parse(options.listen);
  if (!listen) return Error::msg("cannot read the listening address " + options.listen);
  // Any other address is refused unless the process runs in a network namespace of its own.
  if (!is_loopback(*listen) && !in_private_network_namespace()) {
    return Error::msg("the test peer listens on loopback only");
  }
  // Exactly one of the two must be set; both or neither makes the comparison true and is refused.
  if (options.send_path.has_value() == options.receive_folder.has_value()) {
    return Error::msg("the stream peer sends or receives");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->listener =
      UniqueFd(::socket(listen->family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!impl->listener) return Error::last_os().context("cannot make the peer's TCP socket");
  const int one = 1;
  (void)::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->listener.get(), listen->sa(), listen->len()) != 0 ||
      ::listen(impl->listener.get(), 128) != 0) {
    return Error::last_os().context("cannot listen on " + listen->text());
  }
  SockAddr bound = *listen;
  socklen_t len = SockAddr::capacity();
  // Asking for port 0 lets the system choose one, so the real address has to be read back from the
  // bound socket.
  if (::getsockname(impl->listener.get(), bound.sa(), &len) != 0) return Error::last_os();
  bound.set_len(len);
  impl->address = bound;
  // The thread gets the plain pointer because impl is moved into the StreamPeer below. The object
  // on the heap keeps its address through that move.
  Impl* run = impl.get();
  TL_ASSIGN(Thread<void> acceptor, spawn_thread("tl-peer-tcp", [run] { run->accept_loop(); }));
  impl->acceptor.emplace(std::move(acceptor));
  return std::unique_ptr<StreamPeer>(new StreamPeer(std::move(impl)));
}

StreamPeer::StreamPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: set stopping and shut the sockets, join the acceptor so that no further
// session can start, then join the sessions. Neither join happens under the mutex, because the
// threads need it themselves to finish.
StreamPeer::~StreamPeer() {
  std::vector<Thread<void>> sessions;
  {
    const std::lock_guard lock(impl_->mutex);
    // Set under the same lock that take_stream holds while it registers a session. A session is
    // therefore either registered in time to be shut below or not started.
    impl_->stopping = true;
    // A shut listener wakes the blocked accept; shut streams end every session's reads.
    (void)::shutdown(impl_->listener.get(), SHUT_RDWR);
    for (const UniqueFd& fd : impl_->shut_handles) (void)::shutdown(fd.get(), SHUT_RDWR);
  }
  if (impl_->acceptor) (void)impl_->acceptor->join();
  {
    const std::lock_guard lock(impl_->mutex);
    // The threads are moved out so that they can be joined without the lock, which finish_session
    // takes to record its result.
    sessions = std::move(impl_->sessions);
  }
  for (Thread<void>& t : sessions) (void)t.join();
}

const SockAddr& StreamPeer::address() const { return impl_->address; }

uint64_t StreamPeer::sessions() const {
  const std::lock_guard lock(impl_->mutex);
  // Running sessions count too, as does one whose thread could not be started.
  return impl_->ends.size();
}

std::optional<StreamPeerEnd> StreamPeer::wait_end(uint64_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // An index with no session yet is waited for like a running session. A limit of zero just
  // reports the present state.
  const bool ended = impl_->changed.wait_for(lock, limit, [&] {
    return index < impl_->ends.size() && impl_->ends[index].has_value();
  });
  if (!ended) return std::nullopt;
  return impl_->ends[index];
}

void StreamPeer::Impl::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that gave up before it was accepted, concerns one
      // connection, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut by the destructor
    }
    {
      const std::lock_guard lock(mutex);
      // A connection may have been accepted just as the peer began to stop. It is closed here
      // without waiting for a hello.
      if (stopping) {
        ::close(fd);
        return;
      }
    }
    take_stream(UniqueFd(fd));
  }
}

// Reads one hello; a stream whose hello is short, spoilt or does not fit its session's
// others is dropped, which the client sees as a closed stream.
void StreamPeer::Impl::take_stream(UniqueFd stream) {
  (void)::setsockopt(stream.get(), SOL_SOCKET, SO_RCVTIMEO, &kHelloReadLimit, sizeof kHelloReadLimit);
  // The connection id is in bytes 4 to 7, the nonce in 8 to 23, the stream's index in 24 and 25
  // and the stream count in 26 and 27. The numbers have their high byte first, so 01 02 reads as
  // 258.
  std::array<uint8_t, kStreamHelloLen> hello{};
  if (!stream_read_exact(stream.get(), hello).ok()) return;
  if (std::memcmp(hello.data(), kStreamMagic.data(), kStreamMagic.size()) != 0) return;
  const uint32_t conn_id = load_be32(hello.data() + 4);
  Nonce16 nonce{};
  std::memcpy(nonce.data(), hello.data() + 8, nonce.size());
  const uint16_t index = static_cast<uint16_t>(hello[24] << 8 | hello[25]);
  const uint16_t count = static_cast<uint16_t>(hello[26] << 8 | hello[27]);
  PacketKey hello_key = derive_hello_key(options.secret, nonce);
  // The index is part of the packet number, so a hello sealed for one stream does not open under
  // another index. The first 28 bytes are passed as the header.
  if (!hello_key.open(kStreamHelloPn + index, hello, 28).ok()) return;
  // These limits keep the resize and the indexing below within bounds.
  if (count == 0 || count > kMaxStreams || index >= count) return;

  const auto key = std::make_pair(conn_id, nonce);
  Pending& group = pending[key];
  // The first stream to arrive, whatever its index, fixes the count that the others must repeat.
  if (group.count == 0) {
    group.count = count;
    group.streams.resize(count);
  }
  // A different count or an index already taken ends just this stream. The ones collected before
  // it stay in the group.
  if (group.count != count || group.streams[index].valid()) return;
  group.streams[index] = std::move(stream);
  // For a count of 3, the first two streams return here and the third goes on to start the
  // session. They may arrive in any order.
  if (++group.present < count) return;

  // The streams are moved out before the erase, because group refers to the map entry that the
  // erase destroys.
  std::vector<UniqueFd> streams = std::move(group.streams);
  pending.erase(key);
  const std::lock_guard lock(mutex);
  // A session completed while the peer stops would have nobody to shut its streams.
  if (stopping) return;
  const uint64_t session = ends.size();
  // The slot is made before the thread starts, so the session has its number and a place for its
  // result from the beginning.
  ends.emplace_back();
  for (const UniqueFd& s : streams) {
    // The duplicate gets a number of 3 or higher, clear of the standard streams. If duplicating
    // fails, the session runs without a handle for that stream.
    UniqueFd handle(::fcntl(s.get(), F_DUPFD_CLOEXEC, 3));
    if (handle) shut_handles.push_back(std::move(handle));
  }
  Result<Thread<void>> started =
      spawn_thread("tl-peer-strm", [this, session, streams = std::move(streams), nonce]() mutable {
        run_session(session, std::move(streams), nonce);
      });
  if (!started.ok()) {
    // No thread will report for this session, so the failure is recorded here and waiters are
    // woken. The lock is already held, which is why finish_session is not called.
    ends[session] = failed_end(started.error().text());
    changed.notify_all();
    return;
  }
  sessions.push_back(std::move(started).value());
}

void StreamPeer::Impl::finish_session(uint64_t index, StreamPeerEnd end) {
  const std::lock_guard lock(mutex);
  // The result is stored before the notification and under the lock, so a woken waiter finds it in
  // place.
  ends[index] = std::move(end);
  changed.notify_all();
}

Result<std::vector<StreamPair>> StreamPeer::Impl::answer(std::vector<UniqueFd>& streams,
                                                          const Nonce16& client_nonce) {
  Nonce16 server_nonce{};
  random_bytes(server_nonce);
  // The session's keys depend on the secret and on both sides' nonces. Each session draws a fresh
  // server nonce and so gets a master of its own.
  const Prk master = derive_session_master(options.secret, client_nonce, server_nonce);
  PacketKey answer_key = derive_answer_key(master);
  Nonce16 other_nonce = server_nonce;
  // Flipping the bits of one byte guarantees a nonce that differs from the real one, which a
  // second random draw would not strictly do.
  other_nonce[0] ^= 0xff;
  for (size_t i = 0; i < streams.size(); ++i) {
    const uint16_t index = static_cast<uint16_t>(i);
    // This fault shows on the second stream, whose nonce then disagrees with the first one's. It
    // needs a session of at least two streams to be visible to the client.
    const bool other = i == 1 && options.hello_fault == StreamHelloFault::OtherNonce;
    std::array<uint8_t, kStreamAnswerLen> a =
        test::stream_answer_encode(answer_key, other ? other_nonce : server_nonce, index);
    // The byte is changed after the answer was encoded, so nothing is recomputed to match it.
    if (i == 0 && options.hello_fault == StreamHelloFault::BadMagic) a[0] ^= 0x20;
    if (i == 0 && options.hello_fault == StreamHelloFault::BadTag) a[kStreamAnswerLen - 1] ^= 0x01;
    TL_TRY(stream_write_all(streams[i].get(), a).context("answering a stream"));
  }
  // The spoilt answers have gone out, and there is no session to carry on with. The error makes
  // run_session drain the streams and record this text.
  if (options.hello_fault != StreamHelloFault::None) return Error::msg("answered with a spoilt hello");

  std::vector<StreamPair> pairs;
  for (size_t i = 0; i < streams.size(); ++i) {
    // Ownership of the descriptor passes to the pair, leaving the entry in streams empty.
    pairs.push_back(test::stream_pair_over(streams[i].release(), master, static_cast<uint16_t>(i),
                                           Direction::ServerToClient));
    if (!pairs.back().reader.reader || !pairs.back().writer.writer) {
      return Error::last_os().context("duplicating a stream");
    }
  }
  return pairs;
}

void StreamPeer::Impl::run_session(uint64_t index, std::vector<UniqueFd> streams, Nonce16 client_nonce) {
  Result<std::vector<StreamPair>> pairs = answer(streams, client_nonce);
  if (!pairs.ok()) {
    // Held until the client has given up on the answers, so that it reads them all.
    for (const UniqueFd& s : streams) drain(s.get());
    finish_session(index, failed_end(pairs.error().text()));
    return;
  }
  StreamPeerEnd end;
  // Without a fault the real engine handles the session. With one, a script takes the same role,
  // and the configured folder decides between receiving and sending.
  if (options.fault == StreamFault::None) {
    end = options.receive_folder ? engine_receive(std::move(pairs).value()) : engine_send(std::move(pairs).value());
  } else {
    end = options.receive_folder ? scripted_receive(std::move(pairs).value())
                                 : scripted_send(std::move(pairs).value());
  }
  finish_session(index, std::move(end));
}

StreamPeerEnd StreamPeer::Impl::engine_receive(std::vector<StreamPair> pairs) {
  const std::string folder = *options.receive_folder;
  const bool resume = options.resume;
  const bool verify = options.verify;
  // The option is in milliseconds and the clock in nanoseconds, so 250 becomes 250,000,000.
  const uint64_t hold_ns = options.finish_hold_ms * 1'000'000;
  const std::function<void()> on_finish = options.on_finish;
  SinkOpener opener = [folder, resume, verify, hold_ns, on_finish](const MsgOffer& offer) -> Result<std::unique_ptr<DataSink>> {
    const SinkOpenCall call(ReceiveDest{ReceiveDest::Named{folder, offer.name}}, resume, verify);
    TL_ASSIGN(std::unique_ptr<DataSink> sink, call.sink_open_call_mut(offer));
    // With no hold the sink is used unwrapped, and on_finish is then not called.
    if (hold_ns == 0) return sink;
    return std::unique_ptr<DataSink>(std::make_unique<HeldFinishSink>(std::move(sink), hold_ns, on_finish));
  };
  StreamReceiveOptions receive;
  receive.verify = verify;
  receive.report = false;
  receive.timeouts = options.timeouts;
  Result<StreamReport> report = receive_over_streams(std::move(pairs), opener, receive);
  StreamPeerEnd end;
  if (report.ok()) {
    end.report = *report;
  } else {
    end.status = report.error().text();
  }
  return end;
}

StreamPeerEnd StreamPeer::Impl::engine_send(std::vector<StreamPair> pairs) {
  StreamPeerEnd end;
  SplitStreams split = split_stream_set(std::move(pairs));
  // A folder goes as one packed tree, as over UDP.
  Result<std::unique_ptr<DataSource>> file = peer_send_source(*options.send_path);
  // The source is opened after the streams were split, so a failure here has to close them before
  // returning.
  if (!file.ok()) {
    end.status = file.error().text();
    close_streams(std::move(split.writers), std::move(split.set));
    return end;
  }
  WatchedSource source(std::move(file).value(), options.finish_hold_ms * 1'000'000);
  StreamSendOptions send;
  send.max_rate = options.max_rate;
  send.resume = options.resume;
  send.timeouts = options.timeouts;
  Result<StreamReport> report = send_over_streams(split.readers, split.writers, split.set, source, send);
  if (report.ok()) {
    end.report = *report;
  } else {
    // The "receiver: " prefix marks an error that came from the other side, and that is not sent
    // back to it.
    end.status = report.error().text();
    // As a sending session does: the receiver hears why, unless it said so itself.
    if (!split.writers.empty() && end.status.rfind("receiver: ", 0) != 0) {
      (void)send_control_msg(split.writers[0], MsgError{tidy_error_text(end.status)});
    }
  }
  // Copied whether the transfer succeeded or not, so a test can see what the receiver claimed to
  // hold.
  end.skipped = source.skipped;
  split.readers.clear();
  close_streams(std::move(split.writers), std::move(split.set));
  return end;
}

// The client sends; the peer receives by script, through reader threads of its own.
StreamPeerEnd StreamPeer::Impl::scripted_receive(std::vector<StreamPair> pairs) {
  StreamPeerEnd end;
  const uint64_t n = pairs.size();
  SplitStreams split = split_stream_set(std::move(pairs));
  set_stream_timeouts(split.set.socket_fds(), options.timeouts);
  // Stream 0 carries the control messages in both directions; the other streams bring data and end
  // frames.
  StreamWriter& w0 = split.writers[0];
  // Leaves the script early, for real failures and, with an empty text, for a fault carried out as
  // planned. It reads the streams until the client closes them, so that the last message is not
  // lost to a reset.
  const auto fail = [&](std::string text) {
    end.status = std::move(text);
    for (const StreamReader& r : split.readers) drain(r.reader.get());
    split.readers.clear();
    close_streams(std::move(split.writers), std::move(split.set));
    return end;
  };

  Result<Msg> first = read_control_msg(split.readers[0]);
  if (!first.ok()) return fail(first.error().text());
  const MsgOffer* offer = std::get_if<MsgOffer>(&*first);
  if (offer == nullptr) return fail("expected an offer, got " + msg_debug_fmt(*first));
  end.offer = *offer;
  // An offer without a size counts as 0 when the resumed ranges are worked out.
  const uint64_t size = offer->size.value_or(0);

  MsgAccept accept;
  if (options.fault == StreamFault::AcceptHave) accept.have = options.accept_have;
  Result<bool> spoilt = send_first_fault(options.fault, w0, options.fault_text);
  if (!spoilt.ok()) return fail(spoilt.error().text());
  if (*spoilt) return fail("");
  if (options.fault == StreamFault::FlippedByte) {
    // The acceptance is a proper one, sent in a frame that cannot be authenticated, so the client
    // should fail on the seal and not on the message.
    const std::string json = msg_serialize(accept);
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (Status sent = write_flipped_frame(w0, FRAME_CONTROL, 0, bytes); !sent.ok()) return fail(sent.error().text());
    return fail("");
  }
  if (Status sent = send_control_msg(w0, accept); !sent.ok()) return fail(sent.error().text());
  uint64_t resumed = 0;
  if (Result<std::vector<ByteRange>> held = stream_resume_ranges(accept.have, size); held.ok()) {
    // Bytes the receiver claims to hold are added up because they will not be sent. Ranges 0 to
    // 100 and 300 to 350 add 150. If the ranges cannot be read, the sum stays 0.
    for (const ByteRange& r : *held) resumed += r.second - r.first;
  }

  // The channel is bounded at four events per stream, so readers wait when this loop falls behind
  // and do not pile up data in memory.
  auto [events_tx, events_rx] = bounded_channel<StreamEvent>(4 * n);
  ThreadGroup<void> readers;
  // Each reader thread takes its stream and a sender of its own. The original sender is dropped
  // after the loop, so the channel can close once the readers are gone.
  for (uint64_t i = 0; i < n; ++i) {
    Status started = readers.spawn("tl-peer-rx", [tx = events_tx, r = std::move(split.readers[i]), i]() mutable {
      read_stream_frames(std::move(tx), std::move(r), i);
    });
    if (!started.ok()) return fail(started.error().text());
  }
  split.readers.clear();
  { auto drop = std::move(events_tx); }

  // Data, end frames and the Eof; then Done and the sender's Close, by the script.
  uint64_t end_frames = 0;
  bool eof = false;
  bool done_sent = false;
  std::optional<MsgClose> close;
  std::string failed;
  while (failed.empty() && !close) {
    // Done needs both the Eof and an end frame from each stream. They travel on different
    // connections, so the Eof can be seen while data is still arriving elsewhere.
    if (!done_sent && eof && end_frames == n) {
      MsgDone done;
      // For 1000 bytes with 400 already held, 600 are received and Done says 1000. The DoneBytes
      // fault makes it 1001.
      done.bytes = end.received + resumed + (options.fault == StreamFault::DoneBytes ? 1 : 0);
      if (options.fault == StreamFault::DoneHash) done.blake3 = std::string(64, '0');
      if (Status sent = send_control_msg(w0, done); !sent.ok()) failed = sent.error().text();
      done_sent = true;
      continue;
    }
    RecvResult<StreamEvent> event = events_rx.recv_for(kScriptWait);
    if (!event.ok()) {
      failed = "the client's streams fell silent";
      break;
    }
    if (auto* data = std::get_if<StreamData>(&*event.value)) {
      end.received += data->bytes.length;
    } else if (std::get_if<StreamEnd>(&*event.value) != nullptr) {
      ++end_frames;
    } else if (auto* control = std::get_if<StreamControl>(&*event.value)) {
      if (std::get_if<MsgEof>(&control->msg) != nullptr) eof = true;
      // A Close ends the loop even if Done has not been sent.
      if (auto* c = std::get_if<MsgClose>(&control->msg)) close = *c;
      if (auto* e = std::get_if<MsgError>(&control->msg)) failed = "sender: " + e->msg;
    } else if (auto* f = std::get_if<StreamFailed>(&*event.value)) {
      failed = f->text;
    }
  }
  // Without a failure the loop can only have ended on a Close, so reading close below is valid.
  // The NoClose fault skips the reply and leaves the client waiting for it.
  if (failed.empty() && options.fault != StreamFault::NoClose) {
    MsgClose last;
    last.ok = options.fault != StreamFault::CloseNotOk;
    if (!last.ok) last.reason = options.fault_text;
    last.verified = close->verified;
    if (Status sent = send_control_msg(w0, last); !sent.ok()) failed = sent.error().text();
  }
  // Stream 0's reader reads on until the client closes; the events are no longer taken.
  { auto drop = std::move(events_rx); }
  end.status = failed;
  // Every byte the client sent has been read, so closing resets nothing under it.
  close_streams(std::move(split.writers), std::move(split.set));
  (void)readers.join_each();
  return end;
}

// The client receives; the peer sends by script, all on its own thread.
StreamPeerEnd StreamPeer::Impl::scripted_send(std::vector<StreamPair> pairs) {
  StreamPeerEnd end;
  const uint64_t n = pairs.size();
  SplitStreams split = split_stream_set(std::move(pairs));
  set_stream_timeouts(split.set.socket_fds(), options.timeouts);
  StreamWriter& w0 = split.writers[0];
  // Both planned faults and real failures end through here. The client's streams are read to their
  // end before closing, so that it can still read the peer's last message.
  const auto finish = [&](std::string text) {
    end.status = std::move(text);
    for (const StreamReader& r : split.readers) drain(r.reader.get());
    split.readers.clear();
    close_streams(std::move(split.writers), std::move(split.set));
    return end;
  };

  std::ifstream in(*options.send_path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MsgOffer offer;
  offer.name = "scripted.bin";
  offer.size = file.size();
  offer.block = static_cast<uint32_t>(STREAM_BLOCK);
  offer.mode = 0644;
  offer.resume = options.resume;
  Result<bool> spoilt = send_first_fault(options.fault, w0, options.fault_text);
  if (!spoilt.ok()) return finish(spoilt.error().text());
  if (*spoilt) return finish("");
  if (Status sent = send_control_msg(w0, offer); !sent.ok()) return finish(sent.error().text());
  Result<Msg> answer = read_control_msg(split.readers[0]);
  if (!answer.ok()) return finish(answer.error().text());
  // The acceptance is checked for its type alone. Ranges it lists as held are not skipped, and the
  // script sends the whole file.
  if (std::get_if<MsgAccept>(&*answer) == nullptr) return finish("expected an accept, got " + msg_debug_fmt(*answer));

  switch (options.fault) {
    case StreamFault::DataPastEnd: {
      // The offset is 2^64 - 8, and adding the 8 bytes wraps round to 0. A receiver that compares
      // the plain sum with the file's size would let it through.
      const std::array<uint8_t, 8> bytes{};
      const Status sent = write_stream_frame(w0, FRAME_DATA, ~uint64_t{0} - 7, bytes);
      return finish(sent.ok() ? "" : sent.error().text());
    }
    case StreamFault::CloseBeforeDone: {
      // It claims success before data, an end frame or an Eof has been sent.
      MsgClose close;
      close.ok = true;
      close.reason = options.fault_text;
      const Status sent = send_control_msg(w0, close);
      return finish(sent.ok() ? "" : sent.error().text());
    }
    case StreamFault::FlippedByte: {
      // One block is enough, or the whole file if that is shorter.
      const size_t len = std::min<size_t>(file.size(), STREAM_BLOCK);
      const Status sent = write_flipped_frame(w0, FRAME_DATA, 0, std::span(file.data(), len));
      return finish(sent.ok() ? "" : sent.error().text());
    }
    // The remaining faults concern later steps, so the data is first sent in the normal way.
    default:
      break;
  }

  // The whole file, chunk by chunk round the streams, then the end frames and the Eof.
  std::vector<uint64_t> per_stream(n, 0);
  uint64_t chunks = 0;
  for (uint64_t offset = 0; offset < file.size(); offset += STREAM_BLOCK, ++chunks) {
    const size_t len = std::min<uint64_t>(file.size() - offset, STREAM_BLOCK);
    // Chunks go round the streams in turn: with 3 streams, chunks 0, 1, 2 and 3 use streams 0, 1,
    // 2 and 0. Each frame names its offset, so the receiver does not depend on the order between
    // streams.
    const uint64_t s = chunks % n;
    if (Status sent = write_stream_frame(split.writers[s], FRAME_DATA, offset, std::span(file.data() + offset, len));
        !sent.ok()) {
      return finish(sent.error().text());
    }
    per_stream[s] += len;
  }
  for (uint64_t s = 0; s < n; ++s) {
    // The end frame's value is the number of bytes sent on that stream. A stream that got no chunk
    // still sends one, with 0.
    if (Status sent = write_stream_frame(split.writers[s], FRAME_END, per_stream[s], {}); !sent.ok()) {
      return finish(sent.error().text());
    }
  }
  if (Status sent = send_control_msg(w0, MsgEof{chunks, file.size()}); !sent.ok()) return finish(sent.error().text());
  for (;;) {
    // Other messages are passed over until Done or an error arrives. Done's contents are not
    // compared with what was sent.
    Result<Msg> msg = read_control_msg(split.readers[0]);
    if (!msg.ok()) return finish(msg.error().text());
    if (auto* e = std::get_if<MsgError>(&*msg)) return finish("receiver: " + e->msg);
    if (std::get_if<MsgDone>(&*msg) != nullptr) break;
  }
  MsgClose close;
  // Under CloseNotOk the client hears of a failure after a complete transfer, with fault_text as
  // the reason.
  close.ok = options.fault != StreamFault::CloseNotOk;
  if (!close.ok) close.reason = options.fault_text;
  const Status sent = send_control_msg(w0, close);
  return finish(sent.ok() ? "" : sent.error().text());
}

}  // namespace tarlume::testpeer
