#include "desktop/window_test_hooks.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"
#include "base/thread.h"
#include "base/trace.h"
#include "desktop/app/autostart.h"
#include "desktop/app/event_outbox.h"
#include "desktop/app/window_handlers.h"
#include "desktop/jobs/app_state.h"
#include "desktop/shell/automation.h"
#include "desktop/shell/exit_handler.h"
#include "desktop/shell/gtk_window_host.h"
#include "desktop/shell/link_handler.h"
#include "desktop/shell/opener.h"
#include "desktop/shell/page_events.h"
#include "desktop/shell/pickers.h"
#include "desktop/shell/tray_icon.h"
#include "desktop/shell/window_config.h"
#include "desktop/store/settings.h"

namespace tarlume {

namespace {

std::mutex g_mu;
std::vector<std::string> g_refused;  // guarded by g_mu

void out_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string json_text(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::json_write(w, v);
  (void)w.finish();
  return out;
}

const json::Value* arg(const json::Value& args, std::string_view key) { return args.find(key); }

// A gate nobody opens: a released thread waits there while the process ends.
struct NeverGate {
  std::mutex mu;
  std::condition_variable cv;
};

// The snapshots the native listener saw: how many, and the last one's text, kept
// without a copy and read only when asked (the listener runs before every delivery).
struct SeenStates {
  uint64_t count = 0;
  std::shared_ptr<const std::string> last;
};
SeenStates g_seen;  // guarded by g_mu

std::string text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

// Sets the notice (so each view differs) and publishes, `n` times.
void publish_views(AppState& state, uint64_t n, std::atomic<uint64_t>& counter) {
  for (uint64_t i = 0; i < n; ++i) {
    {
      const std::lock_guard lock(state.lock);
      state.notice = "view " + std::to_string(counter.fetch_add(1) + 1);
    }
    emit_state(gtk_window_host(), state);
  }
}

std::string final_notice(AppState& state) {
  const std::lock_guard lock(state.lock);
  return state.notice.value_or("");
}

// Picker answers from the file TARLUME_TEST_PICKERS: one JSON array of paths a line,
// each picker taking the next line; none left (or a line that is not an array of
// texts) is a cancel.
std::vector<std::filesystem::path> scripted_pick(const PickerRequest&) {
  static size_t next = 0;
  std::vector<std::filesystem::path> out;
  const char* file = std::getenv("TARLUME_TEST_PICKERS");
  if (file == nullptr) return out;
  gchar* text = nullptr;
  if (!g_file_get_contents(file, &text, nullptr, nullptr)) return out;
  std::string_view all(text);
  for (size_t i = 0; i < next && !all.empty(); ++i) {
    const size_t nl = all.find('\n');
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  }
  ++next;
  const std::string line(all.substr(0, all.find('\n')));
  g_free(text);
  Result<json::Value> v = json::parse(line);
  if (!v.ok() || v->as_array() == nullptr) return out;
  for (const json::Value& p : *v->as_array()) {
    if (p.as_string() != nullptr) out.emplace_back(*p.as_string());
  }
  return out;
}

std::string paths_json(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  std::string out;
  json::Writer w(out);
  w.value(texts);
  (void)w.finish();
  return out;
}

// A snapshot-shaped JSON text of about `bytes` bytes: jobs with their tickets and files;
// with `accents`, every 50th file's name has a character beyond ASCII, as a user's have.
// Below one job's size, a view with no jobs whose notice fills it.
std::string sample_snapshot(size_t bytes, bool accents) {
  constexpr size_t kOneJob = 400;
  if (bytes < kOneJob) {
    const std::string head = "{\"jobs\":[],\"offers\":[],\"settings\":{},\"notice\":\"";
    const std::string tail = "\",\"update\":null}";
    return head + std::string(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'x') + tail;
  }
  std::string out = "{\"jobs\":[";
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    const std::string id = std::to_string(i);
    const std::string n = (accents && i % 50 == 0 ? "caf\u00e9-" : "") + id;
    const std::string size = std::to_string(i * 1000 + 1);
    out += "{\"id\":" + id + ",\"ticket\":{\"host\":\"files.example.com\",\"direction\":\"download\",\"fileName\":"
           "\"photo-" + n + ".jpg\",\"size\":" + size + "},\"local\":\"/home/user/Downloads/photo-" + n +
           ".jpg\",\"state\":\"done\",\"done\":" + size + ",\"rateBps\":0.5,\"message\":null,\"files\":[{\"path\":"
           "\"photo-" + n + ".jpg\",\"size\":" + size + "}],\"lanes\":4,\"route\":\"udp\"}";
  }
  out += "],\"offers\":[],\"settings\":{},\"notice\":null,\"update\":null}";
  return out;
}

// The benchmark's rendezvous with the page: its acknowledgement of a snapshot (when it
// reached the main thread), its word that it is done with one, and its parse timings.
struct BenchAck {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t acks = 0;
  uint64_t done = 0;
  uint64_t parses = 0;
  std::chrono::steady_clock::time_point acked_at;
  bool parse_next = false;  // told to the page in the acknowledgement's answer
  double parse_ms = 0;
  // The answer to the page's last word, held back until its next acknowledgement, so
  // that nothing is on its way to the page when a snapshot is sent.
  BridgeReply held;
};
BenchAck g_ack;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The test commands of the window's handlers and events; false when `name` is none.
bool handler_command(const std::string& name, const json::Value& args, const BridgeReply& reply) {
  std::shared_ptr<AppState> state = managed_state().get<AppState>();
  if (name == "test_close") {
    if (GtkWindow* window = shell_window(kMainWindow.label)) gtk_window_close(window);
    reply(CommandAnswer::value("null"));
  } else if (name == "test_jobs") {
    // Jobs without workers in the states named.
    const json::Value* states = args.find("states");
    const json::Value::Array* list = states != nullptr ? states->as_array() : nullptr;
    if (state && list != nullptr) {
      const std::lock_guard lock(state->lock);
      for (const json::Value& s : *list) {
        Job job;
        job.id = state->next_id++;
        for (size_t i = 0; i < kJobStateNames.size(); ++i) {
          if (s.as_string() && *s.as_string() == kJobStateNames[i]) job.driven.state = JobState(i);
        }
        state->jobs.push_back(std::move(job));
      }
    }
    reply(CommandAnswer::value("null"));
  } else if (name == "test_tray_menu") {
    handle_tray_menu(gtk_window_host(), text_arg(args, "id"));
    reply(CommandAnswer::value("null"));
  } else if (name == "test_tray") {
    reply(CommandAnswer::value(build_tray(gtk_window_host(), &window_icon()) ? "true" : "false"));
  } else if (name == "test_emit") {
    const json::Value* payload = args.find("payload");
    emit(text_arg(args, "name"), payload != nullptr ? json_text(*payload) : "null");
    reply(CommandAnswer::value("null"));
  } else if (name == "test_report") {
    // The probe page answers through probe_done.
    emit("probe-report", "null");
    reply(CommandAnswer::value("null"));
  } else if (name == "test_seen_states") {
    uint64_t count = 0;
    Result<json::Value> last = json::Value();
    {
      std::lock_guard lock(g_mu);
      count = g_seen.count;
      if (g_seen.last) last = json::parse(*g_seen.last);
    }
    const json::Value* notice = last.ok() ? last->find("notice") : nullptr;
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .field("count", count)
        .field("last", notice != nullptr && notice->as_string() != nullptr ? *notice->as_string() : "")
        .end_object();
    (void)w.finish();
    reply(CommandAnswer::value(out));
  } else if (name == "test_burst" && state) {
    // The main loop held at a gate while `n` views are published from another thread;
    // answered once the gate is open again.
    const uint64_t n = args.find("n") && args.find("n")->as_u64() ? *args.find("n")->as_u64() : 1;
    struct Held {
      std::mutex mu;
      std::condition_variable cv;
      bool arrived = false, open = false;
    };
    auto held = std::make_shared<Held>();
    post_soon([held] {
      std::unique_lock lock(held->mu);
      held->arrived = true;
      held->cv.notify_all();
      held->cv.wait(lock, [&] { return held->open; });
    });
    auto t = spawn_thread("tarlume-burst", [state, n, held, reply] {
      {
        std::unique_lock lock(held->mu);
        held->cv.wait(lock, [&] { return held->arrived; });
      }
      std::atomic<uint64_t> counter{0};
      publish_views(*state, n, counter);
      {
        const std::lock_guard lock(held->mu);
        held->open = true;
      }
      held->cv.notify_all();
      reply(CommandAnswer::value(json_text(json::Value(final_notice(*state)))));
    });
    if (t.ok()) release_thread(std::move(*t));
  } else if (name == "test_publishers" && state) {
    // Two publishers released together; answered with the newest notice.
    const uint64_t each = args.find("each") && args.find("each")->as_u64() ? *args.find("each")->as_u64() : 1;
    auto t = spawn_thread("tarlume-publish", [state, each, reply] {
      struct Start {
        std::mutex mu;
        std::condition_variable cv;
        int ready = 0;
      } start;
      std::atomic<uint64_t> counter{0};
      std::vector<Thread<void>> threads;
      for (int i = 0; i < 2; ++i) {
        auto p = spawn_thread("tarlume-pub", [&] {
          {
            std::unique_lock lock(start.mu);
            ++start.ready;
            start.cv.notify_all();
            start.cv.wait(lock, [&] { return start.ready >= 2; });
          }
          publish_views(*state, each, counter);
        });
        if (p.ok()) threads.push_back(std::move(*p));
      }
      for (Thread<void>& p : threads) (void)p.join();
      reply(CommandAnswer::value(json_text(json::Value(final_notice(*state)))));
    });
    if (t.ok()) release_thread(std::move(*t));
  } else if (name == "test_pick") {
    // On the main thread (none at once), then from a task's thread.
    const std::vector<std::filesystem::path> on_main = pick({PickerRequest::Kind::Files, std::nullopt});
    auto t = spawn_thread("tarlume-pick", [reply, on_main] {
      const std::vector<std::filesystem::path> got = pick({PickerRequest::Kind::Files, std::nullopt});
      reply(CommandAnswer::value("{\"main\":" + paths_json(on_main) + ",\"task\":" + paths_json(got) + "}"));
    });
    if (t.ok()) release_thread(std::move(*t));
  } else if (name == "test_drag_source") {
    // A window of its own at (x, y), 200 x 200, whose drags carry `uris`; the main
    // window moves to the screen's corner.
    const json::Value* uris = args.find("uris");
    auto* list = new std::vector<std::string>();  // lives as long as the window: the process
    if (uris != nullptr && uris->as_array() != nullptr) {
      for (const json::Value& u : *uris->as_array()) {
        if (u.as_string() != nullptr) list->push_back(*u.as_string());
      }
    }
    const json::Value* x = args.find("x");
    const json::Value* y = args.find("y");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
                       auto* l = static_cast<std::vector<std::string>*>(p);
                       std::vector<gchar*> raw;
                       for (std::string& u : *l) raw.push_back(u.data());
                       raw.push_back(nullptr);
                       gtk_selection_data_set_uris(data, raw.data());
                     }),
                     list);
    gtk_widget_show_all(window);
    gtk_window_move(GTK_WINDOW(window), x && x->as_u64() ? static_cast<int>(*x->as_u64()) : 900,
                    y && y->as_u64() ? static_cast<int>(*y->as_u64()) : 0);
    if (GtkWindow* main = shell_window(kMainWindow.label)) gtk_window_move(main, 0, 0);
    reply(CommandAnswer::value("null"));
  } else if (name == "bench_ack" || name == "bench_done" || name == "bench_parse") {
    const auto now = std::chrono::steady_clock::now();
    const json::Value* ms = args.find("parseMs");
    bool parse = false;
    BridgeReply released;
    {
      const std::lock_guard lock(g_ack.mu);
      if (name == "bench_ack") {
        ++g_ack.acks;
        g_ack.acked_at = now;
        parse = g_ack.parse_next;
        released = std::exchange(g_ack.held, nullptr);
      } else {
        ++(name == "bench_done" ? g_ack.done : g_ack.parses);
        if (ms != nullptr && ms->as_f64()) g_ack.parse_ms = *ms->as_f64();
        g_ack.held = reply;
      }
    }
    g_ack.cv.notify_all();
    if (released) released(CommandAnswer::value("null"));
    if (name == "bench_ack") reply(CommandAnswer::value(parse ? R"({"parse":true})" : R"({"parse":false})"));
  } else if (name == "test_bench_delivery") {
    // Snapshots of `bytes` from emit_state, on a thread as a publisher's, to the page's
    // listener and its acknowledgement back on the main thread, one at a time:
    // `rounds` to a page that is done with the one before ("tripMs"), then `rounds`
    // each right after the page timed JSON.parse of the one before for 50 ms
    // ("busyTripMs", the page's main thread just freed), with that parse ("parseMs").
    // Medians in milliseconds.
    const json::Value* b = args.find("bytes");
    const json::Value* r = args.find("rounds");
    const json::Value* a = args.find("accents");
    const size_t bytes = b && b->as_u64() ? *b->as_u64() : 100'000;
    const uint64_t rounds = r && r->as_u64() ? *r->as_u64() : 10;
    const bool accents = a != nullptr && a->as_bool() && *a->as_bool();
    auto t = spawn_thread("tarlume-bench", [bytes, rounds, accents, reply] {
      static uint64_t serial = uint64_t{1} << 40;  // above any view's number
      const std::string payload = sample_snapshot(bytes, accents);
      // One delivery's trip in milliseconds, once the page is through with it; none
      // when the page did not answer.
      auto trip = [&payload](bool parse) -> std::optional<double> {
        std::unique_lock lock(g_ack.mu);
        const uint64_t acks = g_ack.acks, done = g_ack.done, parses = g_ack.parses;
        g_ack.parse_next = parse;
        lock.unlock();
        std::string text = payload;  // a publisher hands its own text over
        const auto t0 = std::chrono::steady_clock::now();
        emit_state(++serial, std::move(text));
        lock.lock();
        if (!g_ack.cv.wait_for(lock, std::chrono::seconds(120), [&] { return g_ack.acks > acks; })) return std::nullopt;
        const double ms = std::chrono::duration<double, std::milli>(g_ack.acked_at - t0).count();
        const bool through = g_ack.cv.wait_for(lock, std::chrono::seconds(120), [&] {
          return parse ? g_ack.parses > parses : g_ack.done > done;
        });
        return through ? std::optional<double>(ms) : std::nullopt;
      };
      std::vector<double> idle, busy, parse;
      for (uint64_t i = 0; i < rounds; ++i) {
        const std::optional<double> ms = trip(false);
        if (!ms) break;
        idle.push_back(*ms);
      }
      // The first one after an idle page is not a busy page's.
      for (uint64_t i = 0; i <= rounds && idle.size() == rounds; ++i) {
        const std::optional<double> ms = trip(true);
        if (!ms) break;
        if (i > 0) busy.push_back(*ms);
        const std::lock_guard lock(g_ack.mu);
        parse.push_back(g_ack.parse_ms);
      }
      BridgeReply held;
      {
        const std::lock_guard lock(g_ack.mu);
        held = std::exchange(g_ack.held, nullptr);
      }
      if (held) held(CommandAnswer::value("null"));
      std::string out;
      json::Writer w(out);
      w.begin_object()
          .field("bytes", static_cast<uint64_t>(payload.size()))
          .field("rounds", static_cast<uint64_t>(std::min(idle.size(), busy.size())))
          .field("tripMs", median(idle))
          .field("busyTripMs", median(busy))
          .field("parseMs", median(parse))
          .end_object();
      (void)w.finish();
      reply(CommandAnswer::value(out));
    });
    if (t.ok()) release_thread(std::move(*t));
  } else if (name == "test_open_uri") {
    const Status opened = open_uri(text_arg(args, "uri"));
    reply(opened.ok() ? CommandAnswer::value("null") : CommandAnswer::refuse(opened.error().text()));
  } else if (name == "test_application_name") {
    const char* shown = g_get_application_name();
    reply(CommandAnswer::value(json_text(json::Value(std::string(shown != nullptr ? shown : "")))));
  } else if (name == "test_reveal") {
    const Status opened = reveal_in_folder(text_arg(args, "path"));
    reply(opened.ok() ? CommandAnswer::value("null") : CommandAnswer::refuse(opened.error().text()));
  } else if (name == "test_autostart") {
    const json::Value* on = args.find("on");
    const std::optional<std::string> refused =
        set_autostart_of(state.get(), kAppIdentifier, kProductName, on != nullptr && on->as_bool() && *on->as_bool());
    reply(CommandAnswer::value(refused ? json_text(json::Value(*refused)) : "null"));
  } else {
    return false;
  }
  return true;
}

// Loads `html` as a page of https://foreign.invalid/, the main view's navigation
// policy held back until the load has committed.
void visit_foreign(const std::string& html) {
  WebKitWebView* view = shell_web_view(kMainWindow.label);
  const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // Blocked one by one: a match by signal alone is not taken by every GLib.
  auto* held = new std::vector<gulong>();
  for (int i = 0; i < 16; ++i) {
    const gulong h = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), policy,
                                           0, nullptr, nullptr, nullptr);
    if (h == 0) break;
    g_signal_handler_block(view, h);
    held->push_back(h);
  }
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
        auto* blocked = static_cast<std::vector<gulong>*>(data);
        if (event != WEBKIT_LOAD_COMMITTED || blocked->empty()) return;
        for (gulong h : *blocked) g_signal_handler_unblock(v, h);
        blocked->clear();
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::vector<gulong>*>(data); }, GConnectFlags{});
  webkit_web_view_load_html(view, html.c_str(), "https://foreign.invalid/");
}

// Runs `script` in the main view's page and answers its value as JSON (null for
// undefined), or refuses with the page's error.
void evaluate(const std::string& script, const BridgeReply& reply) {
  auto* held = new BridgeReply(reply);
  webkit_web_view_evaluate_javascript(
      shell_web_view(kMainWindow.label), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BridgeReply> answer(static_cast<BridgeReply*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*answer)(CommandAnswer::refuse(error != nullptr ? error->message : "no value"));
          g_clear_error(&error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        (*answer)(CommandAnswer::value(json != nullptr ? json : "null"));
        g_free(json);
        g_object_unref(value);
      },
      held);
}

// The test commands; false when `name` is none of them.
bool test_command(const std::string& name, const json::Value& args, const BridgeReply& reply) {
  if (name == "echo") {
    reply(CommandAnswer::value(json_text(args)));
  } else if (name == "echo_reject") {
    const json::Value* text = arg(args, "text");
    reply(CommandAnswer::refuse(text && text->as_string() ? *text->as_string() : ""));
  } else if (name == "echo_later") {
    // Answered from another thread, as a task's answer is.
    auto t = spawn_thread("tarlume-echo", [reply, text = json_text(args)] { reply(CommandAnswer::value(text)); });
    if (t.ok()) release_thread(std::move(*t));
  } else if (name == "test_show") {
    reply(CommandAnswer::value(show_window(kMainWindow.label) ? "true" : "false"));
  } else if (name == "test_resize") {
    const json::Value* w = arg(args, "width");
    const json::Value* h = arg(args, "height");
    GtkWindow* window = shell_window(kMainWindow.label);
    if (window != nullptr && w && h && w->as_u64() && h->as_u64()) {
      gtk_window_resize(window, static_cast<int>(*w->as_u64()), static_cast<int>(*h->as_u64()));
    }
    reply(CommandAnswer::value("null"));
  } else if (name == "test_refusals") {
    std::string out;
    json::Writer w(out);
    {
      std::lock_guard lock(g_mu);
      w.value(g_refused);
    }
    (void)w.finish();
    reply(CommandAnswer::value(out));
  } else if (name == "test_job") {
    // A running job without a worker: the exit pauses it and saves transfers.json.
    std::shared_ptr<AppState> state = managed_state().get<AppState>();
    if (state) {
      std::lock_guard lock(state->lock);
      Job job;
      job.id = state->next_id++;
      job.driven.state = JobState::Running;
      state->jobs.push_back(std::move(job));
    }
    reply(CommandAnswer::value(state ? "true" : "false"));
  } else if (name == "test_sync_flag") {
    auto flag = std::make_shared<SyncStopFlag>();
    flag->stop = std::make_shared<std::atomic<bool>>(false);
    reply(CommandAnswer::value(managed_state().manage(flag) ? "true" : "false"));
  } else if (name == "test_hold_thread") {
    static NeverGate gate;
    auto t = spawn_thread("tarlume-held", [] {
      std::unique_lock lock(gate.mu);
      gate.cv.wait(lock, [] { return false; });
    });
    if (t.ok()) release_thread(std::move(*t));
    reply(CommandAnswer::value(t.ok() ? "true" : "false"));
  } else if (name == "test_links") {
    // What the links did: the offers, the notice line and whether the window shows.
    std::shared_ptr<AppState> state = managed_state().get<AppState>();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    if (state) {
      std::lock_guard lock(state->lock);
      w.field("offers", state->offers.size()).field("notice", state->notice);
    }
    GtkWindow* window = shell_window(kMainWindow.label);
    w.field("visible", window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)));
    w.end_object();
    (void)w.finish();
    reply(CommandAnswer::value(out));
  } else if (name == "test_exit") {
    const json::Value* code = arg(args, "code");
    reply(CommandAnswer::value("null"));
    shell_exit(code && code->as_u64() ? static_cast<int>(*code->as_u64()) : 0);
  } else if (handler_command(name, args, reply)) {
  } else if (name == "test_uri") {
    std::string out;
    const char* uri = webkit_web_view_get_uri(shell_web_view(kMainWindow.label));
    json::append_quoted(out, uri != nullptr ? uri : "");
    reply(CommandAnswer::value(out));
  } else if (name == "test_load") {
    // A load from native code, as the view's own handling of a dropped file makes one.
    const json::Value* uri = arg(args, "uri");
    if (uri && uri->as_string()) webkit_web_view_load_uri(shell_web_view(kMainWindow.label), uri->as_string()->c_str());
    reply(CommandAnswer::value("null"));
  } else if (name == "test_foreign") {
    // A page of another origin, let past the navigation policy this once, as a page
    // that got in some other way would be.
    const json::Value* html = arg(args, "html");
    visit_foreign(html && html->as_string() ? *html->as_string() : "");
    reply(CommandAnswer::value("null"));
  } else if (name == "test_eval") {
    const json::Value* script = arg(args, "script");
    evaluate(script && script->as_string() ? *script->as_string() : "null", reply);
  } else if (name == "probe_done") {
    out_line("probe " + json_text(args));
    reply(CommandAnswer::value("null"));
  } else {
    return false;
  }
  return true;
}

// Standard input: one bridge message a line, each answered on standard output.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* dispatch = static_cast<BridgeDispatch*>(data);
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_free(text);
    return status == G_IO_STATUS_AGAIN ? TRUE : FALSE;
  }
  std::string message(text, length);
  g_free(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  Result<BridgeMessage> read = read_bridge_message(message);
  if (!read.ok()) {
    out_line("= " + answer_envelope(CommandAnswer::refuse(std::string(kBridgeArgumentError))));
    return TRUE;
  }
  (*dispatch)(read->command, std::move(read->args), [](CommandAnswer a) {
    post([a = std::move(a)] { out_line("= " + answer_envelope(a)); });
  });
  return TRUE;
}

}  // namespace

std::size_t test_context_stack(std::size_t stack) {
  const char* v = std::getenv("TARLUME_TEST_CONTEXT_STACK");
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : stack;
}

void add_test_hooks(ShellStart& start) {
  BridgeDispatch inner = std::move(start.dispatch);
  start.dispatch = [inner](const std::string& name, json::Value args, BridgeReply reply) {
    if (test_command(name, args, reply)) return;
    inner(name, std::move(args), std::move(reply));
  };
  start.developer_extras = true;
  if (started_for_automation()) start.automation = allow_automation;
  if (const char* page = std::getenv("TARLUME_TEST_START_PAGE")) start.start_path = page;
  start.on_refused = [](const std::string& uri) {
    std::lock_guard lock(g_mu);
    g_refused.push_back(uri);
  };
  auto* dispatch = new BridgeDispatch(start.dispatch);  // lives as long as the process
  std::function<void()> real_setup = std::move(start.setup);
  start.setup = [dispatch, real_setup] {
    if (const char* gate = std::getenv("TARLUME_TEST_SETUP_GATE")) {
      // Held until the test writes to and closes the FIFO.
      out_line("setup-gate");
      std::ifstream held(gate);
      std::string ignored;
      std::getline(held, ignored);
    }
    if (std::getenv("TARLUME_TEST_SETUP_APP") != nullptr) {
      if (real_setup) real_setup();  // the start-up as a user's, in the test's HOME
    } else if (std::getenv("TARLUME_TEST_NO_APP_STATE") == nullptr) {
      std::shared_ptr<AppState> state = make_app_state();
      const char* home = std::getenv("HOME");
      if (home != nullptr) state->config_dir = std::filesystem::path(home) / ".config" / std::string(kAppIdentifier);
      state->settings = load_settings(state->config_dir);
      std::error_code ec;
      state->exe_path = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (const char* exe = std::getenv("TARLUME_TEST_EXE")) state->exe_path = exe;
      const char* report = std::getenv("TARLUME_TEST_REPORT");
      // With a report file: each snapshot also as a line "<pid> offers=<n> notice=<text>",
      // for tests that did not start this process themselves (the desktop did).
      state->publisher = [report = std::string(report != nullptr ? report : "")](AppState& s) {
        emit_state(gtk_window_host(), s);
        if (report.empty()) return;
        std::string line = std::to_string(::getpid()) + " offers=";
        {
          std::lock_guard lock(s.lock);
          line += std::to_string(s.offers.size()) + " notice=" + s.notice.value_or("");
        }
        std::ofstream(report, std::ios::app) << line << "\n";
      };
      (void)managed_state().manage(state);
      // Until the set-up step does it: the link handler and the second launches.
      const LinkApp links{state, window_link_seams()};
      const char* exe = std::getenv("TARLUME_TEST_LINK_EXE");  // a stand-in the desktop runs
      set_up_links(links, exe != nullptr ? std::filesystem::path(exe) : state->exe_path);
      (void)serve_second_launches(links);
    }
    (void)listen_native(std::string(kStateEvent), [](const std::shared_ptr<const std::string>& payload) {
      std::shared_ptr<const std::string> before;
      {
        std::lock_guard lock(g_mu);
        ++g_seen.count;
        before = std::exchange(g_seen.last, payload);
      }
      // The one before is let go after this delivery: freeing megabytes is no part of it.
      post_soon([before = std::move(before)] {});
    });
    set_picker_answerer(scripted_pick);
    // As the start-up step does (which then has built it already); without a watcher
    // on the bus the library falls back by itself, and any failure only leaves no tray.
    if (std::getenv("TARLUME_TEST_SETUP_APP") == nullptr) (void)build_tray(gtk_window_host(), &window_icon());
    if (std::getenv("TARLUME_TEST_MAP_EXIT") != nullptr) {
      // For the start-up benchmark: shown at once, ended as soon as it is mapped.
      GtkWindow* window = shell_window(kMainWindow.label);
      g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         debug_line("test: main window mapped");
                         shell_exit(0);
                         return FALSE;
                       }),
                       nullptr);
      (void)show_window(kMainWindow.label);
    }
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, dispatch);
    g_io_channel_unref(in);
    out_line("ready");
  };
  start.on_exit = [] {
    const ExitDone done = run_exit_handler(managed_state());
    out_line(std::string("exit jobs=") + (done.jobs_stopped ? "1" : "0") + " sync=" + (done.sync_stopped ? "1" : "0"));
  };
}

}  // namespace tarlume
