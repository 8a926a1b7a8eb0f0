/*
 * Packs small files with Brotli, lays them in a table and asks a page cache for them by address,
 * checking status, type and body against the plain text. The other tests read the program's own
 * files and window settings: the index must unpack to the size it states, and the paths must stand
 * in order.
 */
#include "desktop/shell/page_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/shell/page_scheme.h"
#include "desktop/shell/window_config.h"

namespace tarlume {
namespace {

// BrotliEncoderMaxCompressedSize gives the worst case, so the output fits. `size` goes in as the
// room there is and comes out as the bytes written, and the vector is cut to that.
std::vector<unsigned char> packed(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(PageFilesTest, RequestsAreAnsweredFromTheTableByPathOnly) {
  const std::string js = "export const x = 1;\n";
  const std::string css = "body { margin: 0 }\n";
  const auto js_packed = packed(js);
  const auto css_packed = packed(css);
  // Unpacks to 24 bytes, while its entry below states js.size(), which is 20: the mismatch must
  // come out as a 500 with no body.
  const auto short_packed = packed(js + "more");
  const PageFile files[] = {
      {"/app.js", "text/javascript", js_packed, js.size()},
      {"/broken.js", "text/javascript", short_packed, js.size()},  // longer than it says
      {"/fonts/fonts.css", "text/css", css_packed, css.size()},
  };
  struct Case {
    std::string uri;
    int status;
    std::string_view mime;
    std::string body;
  };
  const std::string origin(kPageOrigin);
  // A query or fragment does not change which file is meant, but `/` does not stand for an index,
  // `/fonts` is only the start of a path, and `/../app.js` is not folded into `/app.js`.
  const Case cases[] = {
      {origin + "/app.js", 200, "text/javascript", js},
      {origin + "/app.js?v=2#top", 200, "text/javascript", js},
      {origin + "/fonts/fonts.css", 200, "text/css", css},
      {origin + "/broken.js", 500, "text/plain", ""},
      {origin + "/missing.js", 404, "text/plain", ""},
      {origin + "/", 404, "text/plain", ""},
      {origin + "/fonts", 404, "text/plain", ""},
      {origin + "/../app.js", 404, "text/plain", ""},
      {"tarlume-app://elsewhere/app.js", 404, "text/plain", ""},
      {"http://localhost/app.js", 404, "text/plain", ""},
  };
  PageCache pages(files);
  // Twice over: the second round is answered from what the first decompressed.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.uri);
      const PageReply reply = pages.serve(c.uri);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.mime, c.mime);
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Both replies live to the end of the statement, so equal addresses mean one shared buffer and
  // not a copy for each call.
  EXPECT_EQ(pages.serve(origin + "/app.js").body.data(), pages.serve(origin + "/app.js").body.data());
}

TEST(PageFilesTest, TheWindowsPageIsCarriedWhole) {
  const PageFile* index = find_page_file(app_page_files(), "/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  std::string body;
  ASSERT_TRUE(unpack_page_file(*index, body).ok());
  EXPECT_EQ(body.size(), index->size);
  EXPECT_NE(body.find("<title>Tarlume Desktop</title>"), std::string::npos);
  // Strictly rising, so no path can be there twice.
  for (size_t i = 1; i < app_page_files().size(); ++i) {
    EXPECT_LT(app_page_files()[i - 1].path, app_page_files()[i].path);
  }
}

TEST(WindowConfigTest, ThePolicyAndTheWindowAreAsConfigured) {
  EXPECT_EQ(kContentPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.invalid");
  const AppContext context = build_context(app_page_files());
  EXPECT_EQ(context.main_window.label, "main");
  EXPECT_EQ(context.main_window.title, "Tarlume Desktop");
  EXPECT_EQ(context.main_window.width, 860);
  EXPECT_EQ(context.main_window.height, 640);
  EXPECT_EQ(context.main_window.min_width, 600);
  EXPECT_EQ(context.main_window.min_height, 480);
  EXPECT_FALSE(context.main_window.visible);
  ASSERT_NE(context.icon, nullptr);
  EXPECT_EQ(context.icon->size(), 4096u);
  // Every fourth byte is a pixel's alpha. 4096 bytes are 1024 pixels, so the bounds ask for some
  // opaque pixels but not a solid square.
  size_t opaque = 0;
  for (size_t i = 3; i < context.icon->size(); i += 4) opaque += (*context.icon)[i] == 0xff;
  EXPECT_GT(opaque, 0u);
  EXPECT_LT(opaque, 1024u);
}

}  // namespace
}  // namespace tarlume
