// Pairing with a sync server and the device's own description: POST pair/inspect and
// pair/redeem (never with an Authorization header, even from a client that holds a
// token) and GET me (with the client's token), over a SyncClient.
#pragma once

#include <string_view>

#include "base/result.h"
#include "sync/remote/sync_client.h"
#include "sync/tokens/pairing_records.h"

namespace tarlume {

inline constexpr std::string_view kRedeemFailed = "Could not redeem pairing code";

// {"code":code}; what the code would connect to. Changes nothing.
// Fails: "reach Tarlume Server" over the HTTPS client's failure; check_sync_reply's
// SyncError for a status outside 200..299; "parse pairing inspect reply" over the JSON
// reader's text. Thread: any, blocking.
Result<PairInspectInfo> pair_inspect(const SyncClient& client, std::string_view code);

// {"clientVersion":"2.17.0","code":code,"deviceName":name}; the device's token and
// identity. Fails: kRedeemFailed over "redeem pairing code" and the HTTPS client's
// failure, over the SyncError of a refusal, or over "parse pairing redeem reply" and
// the JSON reader's text. Thread: any, blocking.
Result<PairRedeemInfo> pair_redeem(const SyncClient& client, std::string_view code, std::string_view device_name);

// The request body of pair_redeem, keys in order. Fails: never. Thread: any.
std::string pair_redeem_body(std::string_view code, std::string_view device_name);

// GET me with the client's token.
// Fails: Other with the HTTPS client's text (no reply: Other, not Unreachable);
// check_sync_reply's kinds; Other with the JSON reader's text. Thread: any, blocking.
Result<DeviceMeInfo> get_me(const SyncClient& client);

}  // namespace tarlume
