/*
 * Turns the bytes of a tor control connection into replies and pairs them with the commands sent.
 * A read loop feeds each chunk to ReplyReader, passes replies with code 650 to the event callback
 * and queues the rest; Command writes one line and takes the front of that queue. Both run on one
 * loop and share the queue, the busy and dead flags and one notifier without a lock. Connect has
 * to store the loop before it starts reading, and hands out the controller only after AUTHENTICATE
 * has succeeded.
 */
#include "pelorix/protocol/tor/control.h"

#include <boost/asio/this_coro.hpp>
#include <deque>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "kit/text/hex.h"

namespace pelorix::protocol::tor {

using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;

// A reply line longer than this is no control protocol: the connection is dropped.
constexpr size_t kMaxLine = 1 << 20;

std::string Reply::Text() const {
  return std::to_string(code) + " " + (lines.empty() ? std::string() : lines.back());
}

Result<std::vector<Reply>> ReplyReader::Feed(std::string_view bytes) {
  // An unfinished line stays in pending_ for the next call: "25" followed by "0 OK\r\n" gives one
  // reply. After an error the reader must not be fed again, since the lines already handled are
  // still in pending_.
  pending_.append(bytes);
  std::vector<Reply> done;
  size_t start = 0;
  for (;;) {
    const size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = pending_.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_data_) {
      // The lone dot closes the block, not the reply: the block becomes one entry of
      // current_.lines, and a line such as "250 OK" must still follow.
      if (line == ".") {
        in_data_ = false;
        current_.lines.push_back(std::move(data_));
        data_.clear();
      } else {
        // A data line that starts with a dot is sent with a second one, so that it can't pass for
        // the end: "..dot" is read as ".dot".
        if (line.starts_with("..")) line.erase(0, 1);
        data_ += "\n" + line;
      }
      continue;
    }
    // Checked before the code is used: stoi then gets exactly three digits, and line[3] and
    // substr(4) are in range. "250 " with no text passes.
    if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2]))) {
      return Fail(kit::Error("tor control: malformed reply line"));
    }
    const int code = std::stoi(line.substr(0, 3));
    if (!current_.lines.empty() && current_.code != code) {
      return Fail(kit::Error("tor control: reply code changed within a reply"));
    }
    current_.code = code;
    const char sep = line[3];
    std::string rest = line.substr(4);
    if (sep == '+') {
      in_data_ = true;
      data_ = std::move(rest);
    } else if (sep == '-') {
      current_.lines.push_back(std::move(rest));
    } else if (sep == ' ') {
      current_.lines.push_back(std::move(rest));
      done.push_back(std::move(current_));
      // The move left current_ unspecified; the next reply needs an empty line list, or its code
      // would be compared with this one's.
      current_ = Reply{};
    } else {
      return Fail(kit::Error("tor control: malformed reply line"));
    }
  }
  pending_.erase(0, start);
  // Only what is unfinished counts here, the partial line or the open data block; without the
  // limit a peer that sends no line end would grow them forever.
  if (pending_.size() > kMaxLine || data_.size() > kMaxLine) {
    return Fail(kit::Error("tor control: reply too long"));
  }
  return done;
}

// Line ends must be escaped, as a raw one would end the command early. The value a"b becomes
// "a\"b".
std::string QuoteValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

namespace {

std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps the closing quote from being taken as an escaped character: a backslash
    // right before it is copied as it stands.
    if (v[i] == '\\' && i + 2 < v.size()) {
      ++i;
      out += v[i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  }
  return out;
}

// The value of KEY=VALUE (VALUE possibly quoted) among blank-separated arguments.
std::string Argument(std::string_view text, std::string_view key) {
  // The blank in front makes the key match at the start of a word only, and padding the text lets
  // the first argument match too.
  const std::string needle = " " + std::string(key) + "=";
  const std::string padded = " " + std::string(text);
  size_t at = padded.find(needle);
  if (at == std::string::npos) return "";
  size_t v = at + needle.size();
  if (v < padded.size() && padded[v] == '"') {
    // Steps over escaped characters, so \" does not end the value. A trailing backslash can carry
    // end past the text, hence the min below.
    size_t end = v + 1;
    while (end < padded.size() && padded[end] != '"') end += padded[end] == '\\' ? 2 : 1;
    return Unquote(std::string_view(padded).substr(v, std::min(end + 1, padded.size()) - v));
  }
  size_t end = padded.find(' ', v);
  return padded.substr(v, end == std::string::npos ? std::string::npos : end - v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> InfoValues(const Reply& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : reply.lines) {
    // Split at the first '=', so a value may hold more of them; the closing "OK" has none and is
    // skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // A data block's value starts on its own line.
    if (!value.empty() && value.front() == '\n') value.erase(0, 1);
    out.emplace_back(line.substr(0, eq), Unquote(value));
  }
  return out;
}

std::optional<Bootstrap> ParseBootstrap(std::string_view text) {
  const size_t at = text.find("BOOTSTRAP ");
  if (at == std::string_view::npos) return std::nullopt;
  Bootstrap b;
  const size_t sp = text.find(' ');
  // In "NOTICE BOOTSTRAP PROGRESS=14" the first blank is at 6 and BOOTSTRAP at 7, so the severity
  // is "NOTICE". Text that begins with BOOTSTRAP leaves it empty.
  if (sp != std::string_view::npos && sp < at) b.severity = std::string(text.substr(0, sp));
  const std::string_view args = text.substr(at + 10);
  const std::string progress = Argument(args, "PROGRESS");
  if (progress.empty()) return std::nullopt;
  b.progress = std::atoi(progress.c_str());
  b.summary = Argument(args, "SUMMARY");
  b.warning = Argument(args, "WARNING");
  return b;
}

namespace {

// The read loop holds a shared_ptr to the controller, so dropping the last ControllerPtr does not
// end the connection: Close has to be called.
class ControllerImpl final : public Controller,
                             public std::enable_shared_from_this<ControllerImpl> {
 public:
  explicit ControllerImpl(kit::net::ConnPtr conn) : conn_(std::move(conn)) {}

  void StartReading() { kit::async::Spawn(loop_, ReadLoop(shared_from_this())); }
  void SetLoop(kit::async::Executor ex) { loop_ = std::move(ex); }

  Task<Result<Reply>> Command(std::string line) override {
    if (!kit::async::OnLoop(loop_)) {
      co_return co_await kit::async::RunOn(loop_, Command(std::move(line)));
    }
    auto self = shared_from_this();
    // One command at a time: its reply is the next one that is no event.
    while (busy_) co_await arrived_.Wait();
    // Nothing suspends between the test and this line, so of several woken commands one goes on
    // and the others find busy_ set and wait again.
    busy_ = true;
    // Gives up the turn on every way out, errors included, and wakes the commands waiting for it.
    // Declared after self, it runs while the controller is still held.
    struct Release {
      ControllerImpl& c;
      ~Release() {
        c.busy_ = false;
        c.arrived_.Wake();
      }
    } release{*this};
    line += "\r\n";
    if (auto st = co_await conn_->Write(std::as_bytes(std::span(line))); !st) {
      Die(st.error());
      co_return Fail(kit::Error::Wrap(st.error(), "tor control"));
    }
    while (replies_.empty() && !dead_) co_await arrived_.Wait();
    // The queue is looked at before the error, so a reply that came in before the connection died
    // is still delivered.
    if (replies_.empty()) co_return Fail(kit::Error::Wrap(err_, "tor control"));
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    if (!r.Ok()) co_return Fail(kit::Error(r.Text()));
    co_return r;
  }

  // Set without a hop to the loop, unlike Command, so the caller must be on it. Events that come
  // before a callback is set are dropped.
  void OnEvent(EventFunc fn) override { on_event_ = std::move(fn); }

  void Close() override { conn_->Close(); }

 private:
  static Task<void> ReadLoop(std::shared_ptr<ControllerImpl> self) {
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Die(n.error());
        co_return;
      }
      auto replies =
          self->reader_.Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
      if (!replies) {
        // Die comes before Close so that the parse error is the one kept: later calls of Die
        // change nothing.
        self->Die(replies.error());
        self->conn_->Close();
        co_return;
      }
      for (auto& r : *replies) {
        if (r.code == 650) {
          self->Event(r);
        } else {
          self->replies_.push_back(std::move(r));
        }
      }
      self->arrived_.Wake();
    }
  }

  void Event(const Reply& r) {
    if (!on_event_ || r.lines.empty()) return;
    const std::string& first = r.lines.front();
    const size_t sp = first.find(' ');
    // With no blank, sp is npos and the whole line becomes the severity, with an empty message.
    std::string severity = first.substr(0, sp);
    std::string message = sp == std::string::npos ? "" : first.substr(sp + 1);
    for (size_t i = 1; i < r.lines.size(); ++i) message += "\n" + r.lines[i];
    on_event_(severity, message);
  }

  void Die(const kit::Error& e) {
    if (dead_) return;
    dead_ = true;
    err_ = e;
    arrived_.Wake();
  }

  kit::net::ConnPtr conn_;
  kit::async::Executor loop_;
  ReplyReader reader_;
  std::deque<Reply> replies_;
  bool busy_ = false;
  // Signals both a free turn and a new reply or death, so each waiter tests its own condition
  // again after waking.
  kit::async::Notify arrived_;
  EventFunc on_event_;
  bool dead_ = false;
  kit::Error err_;
};

}  // namespace

Task<Result<ControllerPtr>> Connect(kit::async::ContextPtr ctx, kit::net::Socksaddr addr,
                                    std::string cookie) {
  KIT_CO_ASSIGN_OR_RETURN(kit::net::ConnPtr conn, co_await kit::net::DialTcp(ctx, addr));
  auto c = std::make_shared<ControllerImpl>(conn);
  c->SetLoop(co_await boost::asio::this_coro::executor);
  c->StartReading();
  auto r = co_await c->Command("AUTHENTICATE " + kit::text::hex::Encode(cookie));
  if (!r) {
    // Needed because the read loop would otherwise keep the refused connection open.
    c->Close();
    co_return Fail(kit::Error::Wrap(r.error(), "authenticate"));
  }
  co_return ControllerPtr(std::move(c));
}

}  // namespace pelorix::protocol::tor
