/*
 * Makes the two pairing calls and the device's own query to a sync server and turns each reply
 * into a record or an error. The pairing calls share one path: a POST without a token, then a
 * status check, then a reader from pairing_records, with a context text naming the step that
 * failed. The GET for the device uses the client as given and makes its failures sync errors
 * itself. No state is kept between calls.
 */
#include "sync/tokens/pairing.h"

#include "base/json_write.h"
#include "base/release.h"

namespace tarlume {
namespace {

// The pairing calls go out before the device has a token, and never carry one.
Result<SyncClient::Reply> send_pairing(const SyncClient& client, std::string_view path, std::string body) {
  // The caller's client keeps its token; clearing it on a copy leaves later calls such as get_me
  // authorized.
  SyncClient bare = client;
  bare.token.reset();
  HttpRequest r;
  r.method = "POST";
  r.target = std::string(kSyncApi) + std::string(path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return bare.send(std::move(r), SyncErrorKind::Other);
}

template <class T>
Result<T> read_pairing_reply(Result<SyncClient::Reply> sent, std::string_view send_context,
                             std::string_view parse_context, Result<T> (*reader)(std::string_view)) {
  if (!sent.ok()) return std::move(sent).error().context(std::string(send_context));
  const SyncClient::Reply& reply = *sent;
  // The status is judged before the body, so a refusal such as 403 comes back as its SyncError
  // even when its body could not be read.
  if (reply.status < 200 || reply.status > 299) {
    return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
  }
  // A body that could not be read counts as empty.
  Result<T> read = reader(reply.body_status.ok() ? std::string_view(reply.body) : std::string_view());
  if (!read.ok()) return std::move(read).error().context(std::string(parse_context));
  return read;
}

}  // namespace

Result<PairInspectInfo> pair_inspect(const SyncClient& client, std::string_view code) {
  std::string body;
  json::Writer(body).begin_object().field("code", code).end_object();
  return read_pairing_reply<PairInspectInfo>(send_pairing(client, "pair/inspect", std::move(body)),
                                             "reach Tarlume Server", "parse pairing inspect reply",
                                             &read_pair_inspect);
}

std::string pair_redeem_body(std::string_view code, std::string_view device_name) {
  std::string body;
  json::Writer(body)
      .begin_object()
      .field("clientVersion", kRelease)
      .field("code", code)
      .field("deviceName", device_name)
      .end_object();
  return body;
}

// The last context wraps each failure of the chain: with no reply the error is kRedeemFailed over
// "redeem pairing code" over the client's text.
Result<PairRedeemInfo> pair_redeem(const SyncClient& client, std::string_view code, std::string_view device_name) {
  return read_pairing_reply<PairRedeemInfo>(send_pairing(client, "pair/redeem", pair_redeem_body(code, device_name)),
                                            "redeem pairing code", "parse pairing redeem reply", &read_pair_redeem)
      .context(std::string(kRedeemFailed));
}

Result<DeviceMeInfo> get_me(const SyncClient& client) {
  HttpRequest r;
  r.target = std::string(kSyncApi) + "me";
  TL_ASSIGN(SyncClient::Reply reply, client.send(std::move(r), SyncErrorKind::Other));
  if (reply.status < 200 || reply.status > 299) {
    return Error::make<SyncError>(check_sync_reply(reply.status, reply.body));
  }
  // Unlike in the pairing calls, a body that could not be read is reported with its own text
  // instead of being parsed as empty.
  if (!reply.body_status.ok()) {
    const Error& e = reply.body_status.error();
    return sync_error(SyncErrorKind::Other, e.text(), e);
  }
  Result<DeviceMeInfo> read = read_device_me(reply.body);
  if (!read.ok()) return sync_error(SyncErrorKind::Other, read.error().text());
  return read;
}

}  // namespace tarlume
