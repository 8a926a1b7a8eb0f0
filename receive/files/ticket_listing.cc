#include "receive/files/ticket_listing.h"

#include <sys/stat.h>

#include <unordered_map>

#include "base/path_text.h"
#include "engine/tree/tree_index.h"
#include "receive/api/server_version.h"
#include "receive/api/ticket_request.h"
#include "receive/files/safe_name.h"

namespace tarlume {
namespace {

constexpr uint32_t kListLimitSeconds = 30;
constexpr uint32_t kStillOpenLimitSeconds = 15;

HttpRequest files_request(std::string_view secret, uint32_t limit_s) {
  HttpRequest request;
  request.target = std::string(kTicketApi) + "files";
  request.time_limit_s = limit_s;
  add_ticket_header(request, secret);
  return request;
}

// One piece of a server-given path that may stand as a name inside a folder.
bool plain_piece(std::string_view piece) { return !piece.empty() && piece != "." && piece != ".." && !has_nul(piece); }

// Calls `each` with every piece of `path` split at every "/", empty pieces included;
// stops at the first piece it answers false for.
template <class F>
bool all_pieces(std::string_view path, F&& each) {
  while (true) {
    const size_t slash = path.find('/');
    if (!each(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Each piece of a listed path through sanitize_path_piece, joined with "/" again.
std::string local_listed_path(std::string_view path) {
  std::string out;
  all_pieces(path, [&](std::string_view piece) {
    if (!out.empty()) out += '/';
    out += sanitize_path_piece(piece);
    return true;
  });
  return out;
}

// Keeps a reply's body, its length held to kMaxListingReplyBytes.
class ListingBody final : public BodyReceiver {
 public:
  explicit ListingBody(std::string& body) : body_(body) {}
  Status head(const HttpReply&) override { return {}; }
  Status data(std::span<const uint8_t> bytes) override {
    if (bytes.size() > kMaxListingReplyBytes - body_.size()) return Error::make<ListingTooLarge>();
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }

 private:
  std::string& body_;
};

// Adds the cost of `entry` to `spent`; false past the bound.
bool afford(uint64_t& spent, const Listed& entry) {
  spent += listed_cost(entry);
  return spent <= kListingMemoryBytes;
}

}  // namespace

uint64_t listed_cost(const Listed& entry) { return kListedEntryBytes + kListedPathCopies * entry.path.size(); }

std::string ListingTooLarge::text() const {
  return "this link lists more than one transfer can take on this computer; ask for a link to fewer files";
}

void json_fields(json::Fields& f, Listed& l) {
  f.name("Listed");
  f.required("path", l.path);
  f.required("bytes", l.bytes);
  f.defaulted("modified", l.modified);
}

void json_fields(json::Fields& f, Listing& l) {
  f.name("Listing");
  f.required("files", l.files);
}

Result<Listing> ticket_list_files(const ServerClient& client, std::string_view secret) {
  std::string body;
  ListingBody receiver(body);
  Result<HttpReply> reply = client.send(files_request(secret, kListLimitSeconds), receiver);
  if (!reply.ok()) return describe_request_error(client, reply.error());
  reply->body = std::move(body);
  Listing listing;
  Status read = ticket_read_record(client, *reply, listing);
  if (!read.ok()) {
    // Too large is said as it is, not as a reply this version does not understand.
    if (read.error().find<ListingTooLarge>() != nullptr) return Error::make<ListingTooLarge>();
    return std::move(read).error();
  }
  return listing;
}

TicketCheck ticket_still_open(const ServerClient& client, std::string_view secret) {
  // A body limit of 0: the answer is in the status alone.
  const Result<HttpReply> reply = client.send(files_request(secret, kStillOpenLimitSeconds), 0);
  if (!reply.ok()) return TicketCheck::Silent;
  if (reply->status >= 200 && reply->status <= 299) return TicketCheck::Open;
  if (reply->status == 410) return TicketCheck::Gone;
  if (reply->status == 401 || reply->status == 403) return TicketCheck::Refused;
  // A server that does not serve tickets over HTTPS answers 404 to any path.
  if (reply->status == 404 && server_has_capability(client, kCapabilityTicketHttps)) return TicketCheck::Gone;
  return TicketCheck::Unclear;
}

std::optional<std::filesystem::path> ticket_match_chosen(std::span<const std::filesystem::path> chosen,
                                                         std::string_view item) {
  if (has_nul(item)) return std::nullopt;
  const size_t slash = item.find('/');
  const std::string_view first = item.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : item.substr(slash + 1);
  if (!rest.empty() && !all_pieces(rest, plain_piece)) return std::nullopt;
  for (const std::filesystem::path& path : chosen) {
    const std::optional<std::string_view> name = path_tail(path.native()).name;
    if (!name || lossy_utf8(*name) != first) continue;
    std::filesystem::path local = path;
    if (!rest.empty()) {
      all_pieces(rest, [&](std::string_view piece) {
        local /= piece;
        return true;
      });
    }
    return local;
  }
  return std::nullopt;
}

Result<std::vector<ChosenFile>> ticket_pick_listed(std::span<const std::pair<std::string, uint64_t>> files,
                                                   std::span<const std::filesystem::path> chosen) {
  std::vector<ChosenFile> out;
  out.reserve(files.size());
  for (const auto& [path, size] : files) {
    std::optional<std::filesystem::path> local = ticket_match_chosen(chosen, path);
    if (!local) return Error::msg("cannot find " + path + " among what was chosen");
    out.push_back(ChosenFile{path, std::move(*local)});
  }
  return out;
}

Result<std::vector<DownloadItem>> ticket_check_listed_path(std::span<const Listed> listed,
                                                           const std::filesystem::path& base,
                                                           const std::filesystem::path& held, bool hold) {
  std::vector<DownloadItem> items;
  items.reserve(listed.size());
  // Two listed paths that get one name here would be written over each other (a path
  // listed twice is one file, as before).
  std::unordered_map<std::string, std::string_view> locals;
  locals.reserve(listed.size());
  for (const Listed& entry : listed) {
    // A name the engine keeps beside a part file would let a listed file overwrite the
    // part file or records of another (".a.tarlume-part" is the part file of "a").
    const bool inside = all_pieces(
        entry.path, [](std::string_view piece) { return plain_piece(piece) && !is_engine_state_name(piece); });
    if (!inside) return Error::msg("not a name inside the folder").context("the server listed a file as " + entry.path);
    // Checked as sent, then named as this disk can hold, as the fast route names them.
    const std::string local = local_listed_path(entry.path);
    if (!all_pieces(local, [](std::string_view piece) { return !is_engine_state_name(piece); })) {
      return Error::msg("not a name inside the folder").context("the server listed a file as " + entry.path);
    }
    std::filesystem::path target = base / local;
    if (const auto [at, fresh] = locals.try_emplace(local, entry.path); !fresh && at->second != entry.path) {
      return Error::msg("another listed file gets the same name here")
          .context("the server listed a file as " + entry.path);
    }
    struct stat st {};
    if (hold && ::stat(target.c_str(), &st) == 0) target = held / local;
    items.push_back(DownloadItem{entry.modified, entry.path, std::move(target), entry.bytes});
  }
  return items;
}

}  // namespace tarlume

namespace tarlume::json {

Status Decode<ListedFiles>::text(Parser& p, ListedFiles& out) {
  out.clear();
  uint64_t spent = 0;
  TL_TRY(p.begin_seq("a sequence"));
  return p.end_seq([&]() -> Status {
    for (bool first = true;;) {
      TL_ASSIGN(const bool more, p.next_element(first));
      if (!more) return {};
      TL_TRY(Decode<Listed>::text(p, out.emplace_back()));
      if (!afford(spent, out.back())) return Error::make<ListingTooLarge>();
    }
  }());
}

Status Decode<ListedFiles>::value(const Value& v, ListedFiles& out) {
  out.clear();
  uint64_t spent = 0;
  const Value::Array* items = v.as_array();
  if (items == nullptr) return Decode<std::vector<Listed>>::value(v, out);
  for (const Value& item : *items) {
    TL_TRY(Decode<Listed>::value(item, out.emplace_back()));
    if (!afford(spent, out.back())) return Error::make<ListingTooLarge>();
  }
  return {};
}

}  // namespace tarlume::json
