/*
 * Turns replies of the ticket API into JSON or into typed failures that carry a user sentence.
 * add_ticket_header and ticket_send serve the outgoing side; ticket_read_reply takes the reply and
 * passes any status outside 2xx to ticket_reply_error. That function uses the server's own message
 * when the body can be read and a fixed sentence for the status otherwise. A 426 to a client with
 * an identity goes to version_mismatch_message instead, which relies on parse_version_triplet to
 * judge the server's minimum version.
 */
#include "receive/api/ticket_request.h"

#include <charconv>

#include "base/path_text.h"
#include "base/unicode_space.h"
#include "version/version.h"

namespace tarlume {
namespace {

// Outer layer of the error reply. Its one key is required, so a JSON object without "error" counts
// as unreadable and is not taken for a detail with empty texts.
struct ErrorBody {
  ErrorDetail error;
};

void json_fields(json::Fields& f, ErrorBody& b) {
  f.name("ErrorBody");
  f.required("error", b.error);
}

// The standard reason phrases of HTTP, for the statuses a server may plausibly send.
std::string_view reason_phrase(uint16_t status) {
  // Each phrase is a string literal, so the returned view stays valid for the whole run. An empty
  // view marks a status without a phrase, and status_sentence tests for that.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_sentence(const ServerClient& client, uint16_t status) {
  switch (status) {
    case 401:
    case 403: return "This link needs to be opened again from the page you were sent.";
    case 404:
      return "This link no longer works: it may have expired, been used, or been switched off. Ask the person who "
             "sent it for a new one.";
    case 429: return "Too many tries. Wait a minute, then try again.";
    case 503: return client.address + " is busy. Try again in a few minutes.";
    default: break;
  }
  const std::string_view phrase = reason_phrase(status);
  return client.address + " refused: " + std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// A code point that is a control character (C0, DEL, C1) or Unicode white space.
bool link_is_plain(std::string_view link) {
  // Steps one byte at a time, even inside a multi-byte character. UTF-8 continuation bytes are
  // 0x80..0xBF, so none of them can pass for an ASCII control or for the 0xC2 lead byte tested
  // below.
  for (size_t i = 0; i < link.size();) {
    const unsigned char c = static_cast<unsigned char>(link[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < link.size()) {
      const unsigned char next = static_cast<unsigned char>(link[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
    const size_t space = leading_unicode_space(link.substr(i));
    if (space != 0) return false;
    ++i;
  }
  return true;
}

}  // namespace

// Any key may be missing, so a server that sends only a message still yields a usable detail.
void json_fields(json::Fields& f, ErrorDetail& d) {
  f.name("ErrorDetail");
  f.defaulted("code", d.code);
  f.defaulted("message", d.message);
  f.defaulted("component", d.component);
  f.defaulted("minimumVersion", d.minimum_version);
  f.defaulted("docsUrl", d.docs_url);
}

// Appends without looking for an earlier ticket header; calling it twice on one request leaves
// two.
void add_ticket_header(HttpRequest& request, std::string_view secret) {
  request.headers.push_back(HttpHeader{std::string(kTicketHeader), std::string(secret)});
}

std::optional<ErrorDetail> read_error_body(const HttpReply& reply) {
  if (!reply.body_status.ok()) return std::nullopt;
  ErrorBody body;
  if (!json::read(reply.body, body).ok()) return std::nullopt;
  body.error.message = cut_text(body.error.message, kMaxServerMessageBytes);
  return body.error;
}

Error ticket_reply_error(const ServerClient& client, const HttpReply& reply) {
  // An unreadable body is not a failure of its own: it becomes an empty detail, and the status
  // alone then shapes the result.
  const ErrorDetail detail = read_error_body(reply).value_or(ErrorDetail{});
  // Without an identity there is no product or own version to name, so a 426 falls through to
  // Refused. With no server message, its text ends in "refused: 426 Upgrade Required".
  if (reply.status == 426 && client.identity) {
    return Error::make<Mismatch>(
        version_mismatch_message(client.identity->product, client.identity->version, client.address, detail));
  }
  if (!detail.message.empty()) return Error::make<Refused>(reply.status, detail.code, detail.message);
  return Error::make<Refused>(reply.status, detail.code, status_sentence(client, reply.status));
}

Error not_understood(const ServerClient& client, Error cause) {
  return std::move(cause).context(client.address + " answered in a way this version does not understand");
}

Result<json::Value> ticket_read_reply(const ServerClient& client, const HttpReply& reply) {
  json::Value value;
  // A json::Value is read through the same path as a typed record, so both kinds of reply share
  // the status and body checks.
  TL_TRY(ticket_read_record(client, reply, value));
  return value;
}

Result<HttpReply> ticket_send(const ServerClient& client, const HttpRequest& request) {
  // A reply of any status counts as success here, an error status included; ticket_read_record
  // sorts them out.
  Result<HttpReply> reply = client.send(request, kMaxJsonReplyBytes);
  if (!reply.ok()) return describe_request_error(client, reply.error());
  return reply;
}

std::string_view product_name(ClientProduct product) {
  return product == ClientProduct::Desktop ? "Tarlume Desktop" : "the Tarlume command line";
}

std::string download_page(ClientProduct) {
  // One page offers every product.
  return site_origin() + "/download";
}

std::string version_mismatch_message(ClientProduct product, std::string_view own_version, std::string_view address,
                                     const ErrorDetail& detail) {
  // The server's component overrides the client's own product, and any other text leaves it
  // unchanged. This has to come before the link and the sentence, which both use the product.
  if (detail.component == "desktop") product = ClientProduct::Desktop;
  if (detail.component == "cli") product = ClientProduct::CommandLine;
  const std::string_view docs = detail.docs_url;
  // The link comes from the reply and is shown inside a sentence, so white space or a control
  // character in it, another scheme or an excessive length makes the download page take its place.
  const bool docs_usable =
      docs.size() >= 8 && docs.size() <= 200 && docs.substr(0, 8) == "https://" && link_is_plain(docs);
  const std::string link = docs_usable ? std::string(docs) : download_page(product);
  std::string sentence(address);
  // The parse only chooses the wording; its numbers are not used. "2.17.0-dev.17" therefore
  // appears with its suffix, while "soon" gives "needs a newer version".
  if (parse_version_triplet(detail.minimum_version)) {
    sentence += " needs " + std::string(product_name(product)) + " " + detail.minimum_version + " or later";
  } else {
    sentence += " needs a newer version of " + std::string(product_name(product));
  }
  sentence += "; this one is " + std::string(own_version) + ". Nothing was copied. Download the update: " + link;
  return sentence;
}

std::optional<std::array<uint64_t, 3>> parse_version_triplet(std::string_view text) {
  text = trim_unicode_space(text);
  // Without a suffix find_first_of returns npos, and the minimum with the size keeps the whole
  // text. "2.17.0-dev.17" is cut to "2.17.0", so the dot in the suffix is never counted as a
  // separator.
  text = text.substr(0, std::min(text.find_first_of("-+"), text.size()));
  std::array<uint64_t, 3> parts{};
  size_t count = 0;
  while (true) {
    const size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (count == parts.size()) return std::nullopt;
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    // Catches empty text, "2..0" and a trailing dot: "2.17." leaves an empty rest, which the next
    // round refuses.
    if (part.empty()) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    // The part holds only digits by now, so this catches overflow: 18446744073709551615 fits, and
    // one more is refused.
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Too few parts end the loop normally: "2.17" gets here with count 2 and gives nothing.
  if (count != parts.size()) return std::nullopt;
  return parts;
}

}  // namespace tarlume
