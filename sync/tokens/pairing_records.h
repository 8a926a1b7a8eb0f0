// The records of pairing, device information and token renewal as a sync server sends
// them, read strictly (keys exact, unknown keys skipped, a key twice or a required key
// missing fails, optional keys absent or null read as none, only white space after the
// object), and the two written back out for the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// One folder a server shares with the device.
struct LiveFolderInfo {
  std::string root_id;
  std::string path;
  std::string label;
  bool can_write = false;  // false: the page offers only receiving
  std::string direction;   // the server's word, passed on unchanged
  bool operator==(const LiveFolderInfo&) const = default;
};
void json_fields(json::Fields& f, LiveFolderInfo& r);

// The reply of pair/inspect; written back with all eight keys in this order.
struct PairInspectInfo {
  std::string kind;
  std::string company_name;
  std::string server_host;
  std::string device_name;
  std::string account_email;
  std::optional<std::string> shared_by;
  std::vector<LiveFolderInfo> folders;
  std::optional<std::string> expires_at;
  bool operator==(const PairInspectInfo&) const = default;
};
void json_fields(json::Fields& f, PairInspectInfo& r);

// The reply of pair/redeem.
struct PairRedeemInfo {
  std::string token;  // never shown, never in a failure text
  std::string device_id;
  std::string kind;
  std::string company_name;
  std::string server_host;
  std::string account_email;
  std::vector<LiveFolderInfo> folders;
  int64_t head_seq = 0;
  std::optional<std::string> shared_by;
  std::optional<std::string> expires_at;
  bool operator==(const PairRedeemInfo&) const = default;
};
void json_fields(json::Fields& f, PairRedeemInfo& r);

// The reply of GET me; the desktop uses only `folders`.
struct DeviceMeInfo {
  std::string device_id;
  std::string kind;
  std::string company_name;
  std::string server_host;
  std::string account_email;
  std::vector<LiveFolderInfo> folders;
  int64_t head_seq = 0;
  int64_t min_seq = 0;
  int64_t server_time = 0;
  std::optional<std::string> expires_at;
  bool needs_full_compare = false;
  bool operator==(const DeviceMeInfo&) const = default;
};
void json_fields(json::Fields& f, DeviceMeInfo& r);

// The reply of POST token.
struct RenewedToken {
  std::string token;
  uint64_t token_renew_seconds = 0;
  bool operator==(const RenewedToken&) const = default;
};
void json_fields(json::Fields& f, RenewedToken& r);

// The whole body as one record.
// Fails: the JSON reader's text with its place ("missing field `deviceName` at line 1
// column 120", "invalid type: null, expected a string", "duplicate field `kind`").
// Thread: any.
Result<PairInspectInfo> read_pair_inspect(std::string_view body);
Result<PairRedeemInfo> read_pair_redeem(std::string_view body);
Result<DeviceMeInfo> read_device_me(std::string_view body);
Result<RenewedToken> read_renewed_token(std::string_view body);

// Compact JSON: the folders as [{"rootId","path","label","canWrite","direction"},...]
// ("[]" for none), and the inspect reply with all eight keys, null for an absent
// sharedBy or expiresAt. Fails: never. Thread: any.
std::string live_folders_json(const std::vector<LiveFolderInfo>& folders);
std::string pair_inspect_json(const PairInspectInfo& info);

}  // namespace tarlume
