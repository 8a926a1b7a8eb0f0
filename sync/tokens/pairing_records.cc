/*
 * Ties the JSON keys of the server's pairing, device and renewal replies to the fields of the
 * records. The json_fields overloads set how a key is spelled and whether it is required; the JSON
 * reader is given them through read_whole, and each element of a folders array is a LiveFolderInfo
 * with its own overload. The two functions at the end turn records back into JSON text for the
 * page.
 */
#include "sync/tokens/pairing_records.h"

namespace tarlume {
namespace {

template <class T>
Result<T> read_whole(std::string_view body) {
  T out;
  // A failure returns here, so a half-filled record does not reach the caller.
  TL_TRY(json::read(body, out));
  return out;
}

}  // namespace

void json_fields(json::Fields& f, LiveFolderInfo& r) {
  f.name("LiveFolderInfo");
  f.required("rootId", r.root_id);
  f.required("path", r.path);
  f.required("label", r.label);
  f.required("canWrite", r.can_write);
  f.required("direction", r.direction);
}

// An absent sharedBy or expiresAt leaves an empty optional, which pair_inspect_json writes as
// null; a reply without folders fails, while an empty array reads as no folders.
void json_fields(json::Fields& f, PairInspectInfo& r) {
  f.name("PairInspectInfo");
  f.required("kind", r.kind);
  f.required("companyName", r.company_name);
  f.required("serverHost", r.server_host);
  f.required("deviceName", r.device_name);
  f.required("accountEmail", r.account_email);
  f.optional("sharedBy", r.shared_by);
  f.required("folders", r.folders);
  f.optional("expiresAt", r.expires_at);
}

void json_fields(json::Fields& f, PairRedeemInfo& r) {
  f.name("PairRedeemInfo");
  f.required("token", r.token);
  f.required("deviceId", r.device_id);
  f.required("kind", r.kind);
  f.required("companyName", r.company_name);
  f.required("serverHost", r.server_host);
  f.required("accountEmail", r.account_email);
  f.required("folders", r.folders);
  f.required("headSeq", r.head_seq);
  f.optional("sharedBy", r.shared_by);
  f.optional("expiresAt", r.expires_at);
}

void json_fields(json::Fields& f, DeviceMeInfo& r) {
  f.name("DeviceMeInfo");
  f.required("deviceId", r.device_id);
  f.required("kind", r.kind);
  f.required("companyName", r.company_name);
  f.required("serverHost", r.server_host);
  f.required("accountEmail", r.account_email);
  f.required("folders", r.folders);
  f.required("headSeq", r.head_seq);
  f.required("minSeq", r.min_seq);
  f.required("serverTime", r.server_time);
  f.optional("expiresAt", r.expires_at);
  f.required("needsFullCompare", r.needs_full_compare);
}

// The seconds are kept as sent; renew_token raises small ones, so 10 gives a renewal after 60.
void json_fields(json::Fields& f, RenewedToken& r) {
  f.name("RenewedToken");
  f.required("token", r.token);
  f.required("tokenRenewSeconds", r.token_renew_seconds);
}

Result<PairInspectInfo> read_pair_inspect(std::string_view body) { return read_whole<PairInspectInfo>(body); }
Result<PairRedeemInfo> read_pair_redeem(std::string_view body) { return read_whole<PairRedeemInfo>(body); }
Result<DeviceMeInfo> read_device_me(std::string_view body) { return read_whole<DeviceMeInfo>(body); }
Result<RenewedToken> read_renewed_token(std::string_view body) { return read_whole<RenewedToken>(body); }

std::string live_folders_json(const std::vector<LiveFolderInfo>& folders) { return json::to_text(folders); }

std::string pair_inspect_json(const PairInspectInfo& info) { return json::to_text(info); }

}  // namespace tarlume
