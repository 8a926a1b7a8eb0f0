// Opens the HTTP library (libcurl) on the first HTTPS client rather than at the
// program's start: linked, its thirty-odd libraries cost every worker start some 7 ms
// of symbol binding, also a worker whose route never speaks HTTPS.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace tarlume {

// The library's calls this program makes, bound once.
struct CurlLibrary {
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_cleanup) share_cleanup = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_share_strerror) share_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The library, opened and globally initialised on the first call and kept for the
// process's life; later calls answer the same one (or the same failure).
// Fails: "cannot open the HTTP library (…)": libcurl.so.4 missing, or a call of it
// missing. Thread: any.
Result<const CurlLibrary*> curl_library();

}  // namespace tarlume
