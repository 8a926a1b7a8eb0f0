// Serves the page files to the web view under the page's own scheme: each decompressed
// at its first request and kept, with its exact type and the content policy on every
// response; a path that is no page file gets a 404 that carries the policy too.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/page_files.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeResponse WebKitURISchemeResponse;

namespace tarlume {

// What one request of the page scheme answers.
struct PageReply {
  int status = 200;        // 200, or 404 for no such file, 500 for a damaged one
  std::string_view mime;   // the file's type; "text/plain" for a failure
  std::string_view body;   // the cache's copy: valid as long as the cache
};

// The page files, each decompressed once, at its first request, and then served from
// memory: a reload of the page costs a lookup, not a decompression.
class PageCache {
 public:
  explicit PageCache(std::span<const PageFile> files) : files_(files), unpacked_(files.size()) {}

  // The answer to `uri` (kPageOrigin + a path; a query or fragment is ignored).
  // Another origin is answered 404. Fails: never. Thread: one at a time (the scheme's
  // handler runs on the main thread).
  PageReply serve(std::string_view uri);

 private:
  std::span<const PageFile> files_;
  std::vector<std::unique_ptr<std::string>> unpacked_;  // by index of files_; none until asked
};

// The scheme's response to one request: `reply` with its type and status, and the
// headers of every response (its type, `policy`, no sniffing). The body is read in
// place: it must outlive the response. The caller owns the response.
// Fails: never. Thread: main.
WebKitURISchemeResponse* page_response(const PageReply& reply, const std::string& policy);

// Registers the page scheme on `context` as secure and CORS-enabled (module scripts
// load only from such a scheme), serving `files` with `policy` on every response.
// `files` and `policy` must outlive the context. Fails: never. Thread: main.
void register_page_scheme(WebKitWebContext* context, std::span<const PageFile> files, std::string_view policy);

}  // namespace tarlume
