// The window's start and its page scheme, each beside a baseline in the same run:
//  - exec of the test build (shown at set-up, ended once mapped) to its exit under
//    Xvfb, beside bare-webview-window, a bare GTK program that maps a window with an
//    empty web view (goal: at most 1.3 x);
//  - requests of a script through the page scheme's cache, packed with Brotli, beside
//    the same bytes kept uncompressed behind the same lookup (goal: at most 1.5 x), and
//    the first request, which decompresses.
// Prints the median of each and their ratio.
//
//   build/release/bench/window_start_bench [--iterations N]     (default 40)
#include <brotli/encode.h>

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

// A script of the size of the page's entry module, mostly text as scripts are.
std::string sample_script() {
  std::string out;
  for (int i = 0; out.size() < 96 * 1024; ++i) {
    out += "export function row" + std::to_string(i) + "(job) { return el(\"div\", { class: \"row\", "
           "dataset: { job: job.id } }, [text(job.ticket.fileName), bytes(job.done)]); }\n";
  }
  return out;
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

  const std::string script = sample_script();
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(script.size()) + 16);
  size_t size = packed.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, script.size(),
                        reinterpret_cast<const uint8_t*>(script.data()), &size, packed.data());
  packed.resize(size);
  const PageFile files[] = {{"/app.js", "text/javascript", packed, script.size()}};
  const std::string uri = std::string(kPageOrigin) + "/app.js";
  constexpr int kRequests = 2000;
  std::vector<double> first_us, brotli_us, plain_us;
  for (int round = 0; round < 15; ++round) {
    // The first request of a file decompresses it; the later ones are served from the
    // cache. The baseline: the same lookup with the bytes kept uncompressed.
    auto t0 = Clock::now();
    size_t sink = 0;
    {
      PageCache fresh(files);
      sink += fresh.serve(uri).body.size();
      first_us.push_back(bench::ms_since(t0) * 1e3);
    }
    PageCache pages(files);
    (void)pages.serve(uri);
    t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) sink += pages.serve(uri).body.size();
    brotli_us.push_back(bench::ms_since(t0) * 1e3 / kRequests);
    t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      PageReply reply;
      std::string_view path = std::string_view(uri).substr(kPageOrigin.size());
      path = path.substr(0, path.find_first_of("?#"));
      const PageFile* f = find_page_file(files, path);
      reply.mime = f->mime;
      reply.body = script;
      sink += reply.body.size();
    }
    plain_us.push_back(bench::ms_since(t0) * 1e3 / kRequests);
    if (sink == 0) return 1;
  }
  std::printf("/app.js first request (decompressed): %.1f us\n", bench::median(first_us));
  const double pb = bench::median(brotli_us), pp = bench::median(plain_us);
  std::printf("/app.js (%zu bytes, %zu packed) later requests: Brotli-packed %.3f us, uncompressed %.3f us, ratio %.2f x\n", script.size(),
              packed.size(), pb, pp, pb / pp);
  return 0;
}

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) { return tarlume::run(tarlume::bench::iterations_arg(argc, argv, 40)); }
