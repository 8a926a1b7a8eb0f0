/*
 * Serves two fixed JSON paths and a numbered redirect chain, taking replies from scripts that also
 * record what was asked. The handlers hold references to those scripts and to this object, so it
 * must stay alive while the server can call them.
 */
#include "tests/peer/release_site.h"

#include <httplib.h>

#include <cstdlib>

namespace tarlume::testpeer {
namespace {

void send_scripted(httplib::Response& res, const ScriptedReply& reply) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(reply.body, "application/json");
}

}  // namespace

ReleaseSite::ReleaseSite()
    : stable_({200, R"({"version":"2.17.0-dev.17"})"}),
      beta_({200, R"({"version":"2.17.0-dev.17"})"}),
      landing_({200, R"({"version":"9.0.0"})"}) {}

void ReleaseSite::install(httplib::Server& server) {
  const auto route = [](ReplyScript& script) {
    return [&script](const httplib::Request& req, httplib::Response& res) {
      send_scripted(res, script.take(ScriptedRequest{req.method, req.path, req.get_header_value("Content-Type"),
                                                     "", req.body}));
    };
  };
  server.Get("/releases/desktop/latest/desktop.json", route(stable_));
  server.Get("/releases/desktop/beta/desktop.json", route(beta_));
  server.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The pattern admits digits only, so no sign reaches strtol. A request for /hop/2 is sent to
    // /hop/1 and then /hop/0, where n is 0 and the landing script answers.
    const long n = std::strtol(req.matches[1].str().c_str(), nullptr, 10);
    if (n <= 0) {
      send_scripted(res, landing_.take(ScriptedRequest{req.method, req.path, "", "", req.body}));
      return;
    }
    res.status = 302;
    res.set_header("Location", "/hop/" + std::to_string(n - 1));
  });
}

}  // namespace tarlume::testpeer
