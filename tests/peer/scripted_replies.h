// A scripted sequence of replies for one route of the loopback peer: each request takes
// the next reply, and the last one repeats; with what each request brought.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarlume::testpeer {

struct ScriptedReply {
  // {status, body}, and a redirect's Location third.
  ScriptedReply(int s = 200, std::string b = {}, std::string l = {})
      : status(s), body(std::move(b)), location(std::move(l)) {}
  int status;
  std::string body;      // sent as application/json
  std::string location;  // sent as Location when not empty (a redirect)
};

// One request as a scripted route saw it.
struct ScriptedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string token;  // the credential header's value, empty when none
  std::string body;
};

class ReplyScript {
 public:
  explicit ReplyScript(ScriptedReply fallback) : replies_{std::move(fallback)} {}

  void set(std::vector<ScriptedReply> replies) {
    std::lock_guard<std::mutex> g(mu_);
    if (!replies.empty()) replies_ = std::move(replies);
    next_ = 0;
  }
  // Notes the request and gives the reply for it.
  ScriptedReply take(ScriptedRequest seen) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(std::move(seen));
    const ScriptedReply reply = replies_[next_];
    if (next_ + 1 < replies_.size()) ++next_;
    return reply;
  }
  std::vector<ScriptedRequest> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ScriptedReply> replies_;
  size_t next_ = 0;
  std::vector<ScriptedRequest> seen_;
};

}  // namespace tarlume::testpeer
