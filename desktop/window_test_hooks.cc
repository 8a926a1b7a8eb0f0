#include "desktop/window_test_hooks.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"
#include "base/thread.h"
#include "desktop/jobs/app_state.h"
#include "desktop/shell/exit_handler.h"
#include "desktop/shell/window_config.h"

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
  } else if (name == "test_exit") {
    const json::Value* code = arg(args, "code");
    reply(CommandAnswer::value("null"));
    shell_exit(code && code->as_u64() ? static_cast<int>(*code->as_u64()) : 0);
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
  if (const char* page = std::getenv("TARLUME_TEST_START_PAGE")) start.start_path = page;
  start.on_refused = [](const std::string& uri) {
    std::lock_guard lock(g_mu);
    g_refused.push_back(uri);
  };
  auto* dispatch = new BridgeDispatch(start.dispatch);  // lives as long as the process
  start.setup = [dispatch] {
    if (std::getenv("TARLUME_TEST_NO_APP_STATE") == nullptr) {
      std::shared_ptr<AppState> state = make_app_state();
      const char* home = std::getenv("HOME");
      if (home != nullptr) state->config_dir = std::filesystem::path(home) / ".config" / std::string(kAppIdentifier);
      (void)managed_state().manage(state);
    }
    if (std::getenv("TARLUME_TEST_MAP_EXIT") != nullptr) {
      // For the start-up benchmark: shown at once, ended as soon as it is mapped.
      GtkWindow* window = shell_window(kMainWindow.label);
      g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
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
