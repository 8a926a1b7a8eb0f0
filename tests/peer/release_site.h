// The loopback stand-in for the product site's release feed: the two channels'
// release descriptions, each answering a scripted sequence of replies (a redirect among
// them), and a ladder of redirects: /hop/<n> moves to /hop/<n-1> down to /hop/0, which
// answers the `landing` script. Installed on an HttpsPeer through its routes.
#pragma once

#include <string>

#include "tests/peer/scripted_replies.h"

namespace httplib {
class Server;
}

namespace tarlume::testpeer {

class ReleaseSite {
 public:
  // Until scripted: each channel answers {"version":"2.17.0-dev.17"} (no newer
  // release), the landing {"version":"9.0.0"}.
  ReleaseSite();

  // GET /releases/desktop/latest/desktop.json, /releases/desktop/beta/desktop.json and
  // /hop/<n>.
  void install(httplib::Server& server);

  ReplyScript& stable() { return stable_; }
  ReplyScript& beta() { return beta_; }
  ReplyScript& landing() { return landing_; }

 private:
  ReplyScript stable_;
  ReplyScript beta_;
  ReplyScript landing_;
};

}  // namespace tarlume::testpeer
