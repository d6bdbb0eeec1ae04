// The client side of tor's control protocol (a line protocol on a loopback TCP port): commands
// and their replies in order, asynchronous events to a callback, cookie authentication; and the
// pure pieces of it (reply parsing, value quoting, the bootstrap status) that tests check alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace pelorix::protocol::tor {

// One reply: its status code and its lines without the code and separator; a data block
// ("250+key=" followed by lines up to ".") is joined to its first line with line feeds.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  bool Ok() const { return code >= 200 && code < 300; }
  // "code line" of the last line, as tor words its refusals.
  std::string Text() const;
};

// Splits a stream of reply lines; Feed returns the replies that the new bytes completed.
class ReplyReader {
 public:
  kit::Result<std::vector<Reply>> Feed(std::string_view bytes);

 private:
  std::string pending_;
  Reply current_;
  bool in_data_ = false;
  std::string data_;
};

// A value as tor's configuration commands take it: a quoted string with escapes.
std::string QuoteValue(std::string_view value);

// The "key=value" answers of a GETINFO reply (values unquoted), in order.
std::vector<std::pair<std::string, std::string>> InfoValues(const Reply& reply);

// What a "status/bootstrap-phase" answer or a BOOTSTRAP status event says.
struct Bootstrap {
  std::string severity;  // "NOTICE", "WARN", ...
  int progress = 0;
  std::string summary;
  std::string warning;  // set with WARN
};
std::optional<Bootstrap> ParseBootstrap(std::string_view text);

// The control connection. Lives on the loop it was connected on; commands are answered in order.
class Controller {
 public:
  using EventFunc = std::function<void(const std::string& severity, const std::string& message)>;
  virtual ~Controller() = default;
  // Sends `line` (without its line end) and waits for its reply; a reply that is no success is
  // an error "<code> <text>".
  virtual kit::async::Task<kit::Result<Reply>> Command(std::string line) = 0;
  // Log events ("650 <SEVERITY> <message>") go to `fn`, on the controller's loop.
  virtual void OnEvent(EventFunc fn) = 0;
  virtual void Close() = 0;
};
using ControllerPtr = std::shared_ptr<Controller>;

// Connects to `addr` on the calling loop and authenticates with `cookie` (the bytes of the
// data directory's "control_auth_cookie").
kit::async::Task<kit::Result<ControllerPtr>> Connect(kit::async::ContextPtr ctx,
                                                     kit::net::Socksaddr addr, std::string cookie);

}  // namespace pelorix::protocol::tor
