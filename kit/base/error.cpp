/*
 * Builds errors as shared pointers to constant nodes and answers questions about them. Wrapping
 * and joining make a new node that holds the old errors, whose own nodes live on unchanged and
 * serve as their identity. Is, IsCode and Code search that tree through Walk, and the classifiers
 * at the end are built on them. FromCode is where system codes enter, some of them turned into
 * sentinels.
 */
#include "kit/base/error.h"

#include <cerrno>
#include <set>

namespace kit {
namespace {

const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

const std::vector<Error>& EmptyList() {
  static const std::vector<Error> empty;
  return empty;
}

}  // namespace

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node_ = std::move(node);
}

Error::Error(std::string message, std::error_code code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node->code = code;
  node_ = std::move(node);
}

Error Error::Wrap(const Error& cause, std::string prefix) {
  if (cause.Empty()) return Error(std::move(prefix));
  Error e;
  auto node = std::make_shared<Node>();
  node->text = prefix.empty() ? cause.Message() : prefix + ": " + cause.Message();
  // The copy shares the cause's node, so Is still finds a wrapped sentinel by identity.
  node->cause = std::make_shared<const Error>(cause);
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->text : EmptyText(); }

std::error_code Error::Code() const {
  std::error_code code;
  // Stopping at the first non-zero code means an outer node's code hides those of its causes.
  Walk([&](const Error& e) {
    if (e.node_->code) code = e.node_->code;
    return static_cast<bool>(code);
  });
  return code;
}

const Error* Error::Cause() const { return node_ ? node_->cause.get() : nullptr; }

const std::vector<Error>& Error::Joined() const { return node_ ? node_->joined : EmptyList(); }

bool Is(const Error& err, const Error& sentinel) {
  // An empty error has no node, so SameAs could never match it; here empty matches only empty.
  if (sentinel.Empty()) return err.Empty();
  return err.Walk([&](const Error& e) { return e.SameAs(sentinel); });
}

bool IsCode(const Error& err, std::error_code code) {
  return err.Walk([&](const Error& e) {
    auto c = e.Code();
    // The second comparison bridges categories: a system-category ECONNRESET differs from the
    // generic code of the same value, yet matches that code's default condition.
    return c && (c == code || c == code.default_error_condition());
  });
}

bool IsCode(const Error& err, std::errc code) {
  return err.Walk([&](const Error& e) {
    auto c = e.Code();
    return c && c == std::make_error_condition(code);
  });
}

Error JoinWith(std::vector<Error> errors, std::string_view separator, bool brackets) {
  std::vector<Error> flat;
  std::set<std::string> seen;
  // Takes itself as a parameter because a lambda can't name itself. Text decides what is a repeat:
  // joining (a | b) with b visits a, b, b and keeps a, b. Only a join at the top of an error is
  // opened; one under a wrap stays whole.
  auto add = [&](auto&& self, const Error& e) -> void {
    if (e.Empty()) return;
    if (!e.Joined().empty()) {
      for (const auto& j : e.Joined()) self(self, j);
      return;
    }
    if (e.Message().empty()) return;
    if (seen.insert(e.Message()).second) flat.push_back(e);
  };
  for (const auto& e : errors) add(add, e);
  if (flat.empty()) return Error();
  // Returned as it is, so a lone sentinel keeps its identity and gets no brackets.
  if (flat.size() == 1) return flat.front();
  std::string text = brackets ? "(" : "";
  for (size_t i = 0; i < flat.size(); ++i) {
    if (i) text += separator;
    text += flat[i].Message();
  }
  if (brackets) text += ")";
  Error out;
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->joined = std::move(flat);
  out.node_ = std::move(node);
  return out;
}

Error Join(std::vector<Error> errors) { return JoinWith(std::move(errors), " | ", true); }

Error JoinLines(std::vector<Error> errors) { return JoinWith(std::move(errors), "\n", false); }

Status JoinStatus(std::vector<Error> errors) {
  Error e = Join(std::move(errors));
  if (e.Empty()) return {};
  return Fail(std::move(e));
}

namespace {

// The sentinels live in one object that is built before any other static object (other
// libraries derive their own sentinels from these while they initialise) and never destroyed
// (loop threads may still fail operations with them while the process exits). The references
// below bind to its members as constants, so they are valid from the start.
struct Sentinels {
  Error eof{"EOF"};
  Error closed{"use of closed network connection"};
  Error canceled{"context canceled"};
  Error deadline_exceeded{"context deadline exceeded"};
  Error timeout{"i/o timeout"};
};
// A union doesn't destroy its members by itself, so the empty destructor leaves the sentinels
// alive at exit.
union SentinelHolder {
  Sentinels s;
  SentinelHolder() : s() {}
  ~SentinelHolder() {}
};
__attribute__((init_priority(101))) SentinelHolder sentinels;

}  // namespace

const Error& ErrEOF = sentinels.s.eof;
const Error& ErrClosed = sentinels.s.closed;
const Error& ErrCanceled = sentinels.s.canceled;
const Error& ErrDeadlineExceeded = sentinels.s.deadline_exceeded;
const Error& ErrTimeout = sentinels.s.timeout;

Error FromCode(std::error_code code, std::string_view op) {
  // Asio's own category for end of stream ("asio.misc", value 2) has no errno equivalent.
  const std::string_view category = code.category().name();
  Error base;
  // The three sentinel branches drop the system code, so their results are matched with Is, not
  // IsCode.
  if (category == "asio.misc" && code.value() == 2) {
    base = ErrEOF;
  } else if (code == std::errc::operation_canceled) {
    base = ErrCanceled;
  } else if (code == std::errc::timed_out) {
    base = ErrTimeout;
  } else {
    base = Error(code.message(), code);
  }
  if (op.empty()) return base;
  return Error::Wrap(base, std::string(op));
}

bool IsTimeout(const Error& err) {
  // The code check catches errors built straight from a timed-out code, without FromCode's
  // mapping.
  return Is(err, ErrTimeout) || Is(err, ErrDeadlineExceeded) || IsCode(err, std::errc::timed_out);
}

bool IsOrdinaryEnding(const Error& err) {
  if (err.Empty()) return false;
  // The search covers joined errors too, so one matching member makes the whole join ordinary.
  if (Is(err, ErrEOF) || Is(err, ErrClosed) || Is(err, ErrCanceled) || IsTimeout(err)) return true;
  for (auto c : {std::errc::broken_pipe, std::errc::connection_reset, std::errc::not_connected,
                 std::errc::operation_canceled, std::errc::connection_aborted,
                 std::errc::bad_file_descriptor}) {
    if (IsCode(err, c)) return true;
  }
  return false;
}

}  // namespace kit
