// The window's start and its page scheme, each beside a baseline in the same run:
//  - exec of the test build (shown at set-up, ended once mapped) to its exit under
//    Xvfb, beside bare-webview-window, a bare GTK program that maps a window with an
//    empty web view (goal: at most 1.3 x);
//  - requests of the page's entry script (else its largest) and of its largest file
//    through the page scheme's cache and handler (the response WebKit is given), packed
//    with Brotli, beside the same bytes kept uncompressed answered by the same handler
//    (goal: at most 1.5 x), and the first request, which decompresses.
// Prints the median of each and their ratio.
//
//   build/release/bench/window_start_bench [--iterations N]     (default 40)
#include <glib-object.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "desktop/shell/page_files.h"
#include "desktop/shell/page_scheme.h"
#include "desktop/shell/window_config.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::pair<std::string, std::string>> window_env(const std::string& display, const std::string& home) {
  return {{"DISPLAY", display},      {"HOME", home},   {"XDG_RUNTIME_DIR", home},
          {"GDK_BACKEND", "x11"},    {"NO_AT_BRIDGE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"TARLUME_TEST_MAP_EXIT", "1"}, {"TARLUME_TEST_NO_APP_STATE", "1"}};
}

double start_once(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  ChildSpec spec;
  spec.argv = {program};
  spec.env = env;
  spec.in = ChildIo::Pipe;  // kept open: the test build reads commands from it
  spec.out = ChildIo::Discard;
  spec.err = ChildIo::Discard;
  const bench::MeasuredRun run = bench::run_measured(spec);
  return run.exit == 0 ? run.seconds * 1e3 : -1;
}

// The page's entry module when it has one, else its largest script; and its largest
// file of any kind.
std::vector<const PageFile*> files_to_serve(std::span<const PageFile> files) {
  const PageFile* entry = find_page_file(files, "/app.js");
  const PageFile* script = entry;
  const PageFile* largest = nullptr;
  for (const PageFile& f : files) {
    if (entry == nullptr && f.mime == "text/javascript" && (script == nullptr || f.size > script->size)) script = &f;
    if (largest == nullptr || f.size > largest->size) largest = &f;
  }
  std::vector<const PageFile*> out;
  if (script != nullptr) out.push_back(script);
  if (largest != nullptr && largest != script) out.push_back(largest);
  return out;
}

// One request through the scheme's handler: the reply and the response WebKit is
// given, headers and all.
size_t respond(const PageReply& reply, const std::string& policy) {
  WebKitURISchemeResponse* response = page_response(reply, policy);
  g_object_unref(response);
  return reply.body.size();
}

// Requests of `file`: through the page cache (the first one decompresses it), beside
// the same bytes kept uncompressed, answered by the same handler.
int serve_file(std::span<const PageFile> files, const PageFile& file) {
  const std::string uri = std::string(kPageOrigin) + std::string(file.path);
  const std::string policy(kContentPolicy);
  std::string plain;
  if (!unpack_page_file(file, plain).ok()) return 1;
  constexpr int kRequests = 2000;
  std::vector<double> first_us, packed_us, plain_us;
  size_t sink = 0;
  for (int round = 0; round < 15; ++round) {
    auto t0 = Clock::now();
    {
      PageCache fresh(files);
      sink += respond(fresh.serve(uri), policy);
      first_us.push_back(bench::ms_since(t0) * 1e3);
    }
    PageCache pages(files);
    (void)pages.serve(uri);
    t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) sink += respond(pages.serve(uri), policy);
    packed_us.push_back(bench::ms_since(t0) * 1e3 / kRequests);
    t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      std::string_view path = std::string_view(uri).substr(kPageOrigin.size());
      path = path.substr(0, path.find_first_of("?#"));
      const PageFile* f = find_page_file(files, path);
      sink += respond(PageReply{200, f->mime, plain}, policy);
    }
    plain_us.push_back(bench::ms_since(t0) * 1e3 / kRequests);
  }
  if (sink == 0) return 1;
  const double pb = bench::median(packed_us), pp = bench::median(plain_us);
  std::printf("%.*s (%zu bytes, %zu packed): first request (decompresses) %.1f us; later requests: Brotli-packed "
              "%.3f us, uncompressed %.3f us, ratio %.2f x\n",
              static_cast<int>(file.path.size()), file.path.data(), file.size, file.brotli.size(),
              bench::median(first_us), pb, pp, pb / pp);
  return 0;
}

int run(int iterations) {
  test::Display display;
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  test::ScratchDir home;
  const auto env = window_env(display.name(), home.path().string());
  const std::string app = test::program_path("tarlume-desktop-test");
  const std::string bare = test::program_path("bare-webview-window");
  std::vector<double> app_ms, bare_ms;
  for (int i = 0; i < iterations; ++i) {
    // Alternating which goes first, so neither always meets a warmer machine.
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = start_once(app, env);
      b = start_once(bare, env);
    } else {
      b = start_once(bare, env);
      a = start_once(app, env);
    }
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "start %d failed\n", i);
      return 1;
    }
    app_ms.push_back(a);
    bare_ms.push_back(b);
  }
  const double am = bench::median(app_ms), bm = bench::median(bare_ms);
  std::printf("exec to mapped window: tarlume-desktop-test %.1f ms, bare web view %.1f ms, ratio %.2f x\n", am, bm,
              am / bm);

  const std::span<const PageFile> files = app_page_files();
  for (const PageFile* file : files_to_serve(files)) {
    if (serve_file(files, *file) != 0) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 40)); }
