// Puts a text that a server handed out (an upload session's id) into a URL path as one
// segment: whatever it holds, the request goes to the place below its parent that the
// caller meant, never to another endpoint.
#pragma once

#include <string>
#include <string_view>

namespace tarlume {

// ASCII letters, digits and "-._~" as they are, every other byte of `id` as "%XX"
// (upper-case hexadecimal), so no "/", "?", "#", "%", NUL or space is left; an id of dots
// only (".", "..", "...") has every dot escaped too, since a path normalizer would treat
// "." and ".." as steps. An empty id gives an empty segment.
// Fails: never. Thread: any.
std::string url_path_segment(std::string_view id);

}  // namespace tarlume
