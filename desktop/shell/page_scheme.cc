/*
 * Serves the program's packed pages to WebKit under its own URI scheme. A request goes from
 * on_request to PageCache::serve, which finds the file and unpacks it on first use, then to
 * page_response, which wraps the bytes with their type and the content policy. One Scheme, holding
 * cache and policy, is shared by all requests of a context.
 */
#include "desktop/shell/page_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "desktop/shell/window_config.h"

namespace tarlume {

PageReply PageCache::serve(std::string_view uri) {
  PageReply reply;
  reply.status = 404;
  reply.mime = "text/plain";
  if (!uri.starts_with(kPageOrigin)) return reply;
  std::string_view path = uri.substr(kPageOrigin.size());
  // The query and fragment are cut before the lookup: "/index.html?v=1" finds "/index.html". With
  // neither, find_first_of gives npos and the path stays whole.
  path = path.substr(0, path.find_first_of("?#"));
  const PageFile* file = find_page_file(files_, path);
  if (file == nullptr) return reply;
  // The file found points into files_, so its distance from the start is also its slot in
  // unpacked_.
  const size_t index = static_cast<size_t>(file - files_.data());
  if (!unpacked_[index]) {
    auto body = std::make_unique<std::string>();
    // A failed unpacking leaves the slot empty, so a later request for the file tries again.
    if (!unpack_page_file(*file, *body).ok()) {
      reply.status = 500;
      return reply;
    }
    unpacked_[index] = std::move(body);
  }
  reply.status = 200;
  reply.mime = file->mime;
  reply.body = *unpacked_[index];
  return reply;
}

// The caller owns the response returned. The stream and bytes are released here because the
// response and the stream hold their own references.
WebKitURISchemeResponse* page_response(const PageReply& reply, const std::string& policy) {
  // The body outlives every response (the cache lives as long as the context), so
  // WebKit reads it in place.
  GBytes* bytes = g_bytes_new_static(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  const std::string mime(reply.mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status),
                                        reply.status == 200 ? "OK" : (reply.status == 404 ? "Not Found" : "Error"));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type goes in the headers too: with headers given, WebKit reads it from them.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  g_object_unref(stream);
  g_bytes_unref(bytes);
  return response;
}

namespace {

struct Scheme {
  PageCache pages;
  std::string policy;
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<Scheme*>(data);
  // Misses and damaged files also come back as a reply, so each request is finished with a
  // response.
  const PageReply reply = scheme->pages.serve(webkit_uri_scheme_request_get_uri(request));
  WebKitURISchemeResponse* response = page_response(reply, scheme->policy);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::span<const PageFile> files, std::string_view policy) {
  const std::string name(kPageScheme);
  auto* scheme = new Scheme{PageCache(files), std::string(policy)};
  // The context takes over the Scheme and deletes it through this callback when the registration's
  // data is released.
  webkit_web_context_register_uri_scheme(context, name.c_str(), on_request, scheme,
                                         [](gpointer p) { delete static_cast<Scheme*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace tarlume
