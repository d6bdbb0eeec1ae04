// Error values shared by every layer: a message, an optional wrapped cause, an optional system
// error code, identity for sentinel errors and typed payloads reachable through the chain.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kit {

class Error {
 public:
  // An empty error: no message, no cause. Join drops these.
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, std::error_code code);

  // Wraps `cause`: the text reads "prefix: cause" (or just the cause when prefix is empty). The
  // cause comes first, as in Wrapf.
  static Error Wrap(const Error& cause, std::string prefix);

  // An error carrying a typed payload, optionally wrapping a cause. `As<T>` finds it.
  template <class T>
  static Error WithPayload(std::string message, T payload, const Error* cause = nullptr) {
    Error e = cause ? Wrap(*cause, std::move(message)) : Error(std::move(message));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = &typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  // Full text, including the causes.
  const std::string& Message() const;
  // Same as Message(); reads naturally at call sites that print errors.
  const std::string& what() const { return Message(); }
  bool Empty() const { return !node_; }

  // The system error code of the first node in the chain that has one.
  std::error_code Code() const;
  // The directly wrapped cause, or nullptr.
  const Error* Cause() const;
  // Errors joined by Join, or empty.
  const std::vector<Error>& Joined() const;

  // Same node: identity, as used for sentinels.
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

  // Visits this error and everything it wraps or joins, depth first, until `fn` returns true.
  template <class Fn>
  bool Walk(Fn&& fn) const {
    if (!node_) return false;
    if (fn(*this)) return true;
    if (node_->cause && node_->cause->Walk(fn)) return true;
    for (const auto& j : node_->joined) {
      if (j.Walk(fn)) return true;
    }
    return false;
  }

  template <class T>
  const T* Payload() const {
    if (node_ && node_->payload_type && *node_->payload_type == typeid(T)) {
      return static_cast<const T*>(node_->payload.get());
    }
    return nullptr;
  }

 private:
  friend Error JoinWith(std::vector<Error> errors, std::string_view separator, bool brackets);
  struct Node {
    std::string text;  // full text
    std::shared_ptr<const Error> cause;
    std::error_code code;
    std::vector<Error> joined;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// True when `err` or anything it wraps or joins is `sentinel` (by identity).
bool Is(const Error& err, const Error& sentinel);
// True when a node of the chain carries this system error code (compared by equivalence).
bool IsCode(const Error& err, std::error_code code);
bool IsCode(const Error& err, std::errc code);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  err.Walk([&](const Error& e) {
    found = e.Payload<T>();
    return found != nullptr;
  });
  return found;
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` with a formatted prefix: "prefix: cause".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// Joins errors: empty ones dropped, nested joins flattened, repeated texts dropped. None gives
// an empty Error (success), one gives that error, several "(a | b | c)".
Error Join(std::vector<Error> errors);
// Same rules, texts separated by a line feed and not bracketed.
Error JoinLines(std::vector<Error> errors);
// Join as a status: success when nothing is left.
Status JoinStatus(std::vector<Error> errors);

// An error from a system or Asio error code. Asio's end-of-file becomes ErrEOF, a cancelled
// operation ErrCanceled and a timed-out one ErrTimeout, each wrapped with `op` when given.
Error FromCode(std::error_code code, std::string_view op = {});

// Sentinels for the ordinary endings of a stream. Sentinels are references to objects that are
// never destroyed: loop threads may still fail operations with them while the process exits.
extern const Error& ErrEOF;               // "EOF"
extern const Error& ErrClosed;            // "use of closed network connection"
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error& ErrTimeout;           // "i/o timeout"

// Ordinary endings: end of stream, closed connection, broken pipe, connection reset, not
// connected, cancelled, deadline exceeded, any time-out. These are logged at debug level.
bool IsOrdinaryEnding(const Error& err);
bool IsTimeout(const Error& err);

}  // namespace kit

template <>
struct fmt::formatter<kit::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kit::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

#define KIT_CONCAT_INNER_(a, b) a##b
#define KIT_CONCAT_(a, b) KIT_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define KIT_TRY(expr)                                                      \
  do {                                                                     \
    if (auto&& kit_try_r_ = (expr); !kit_try_r_)                           \
      return ::tl::unexpected<::kit::Error>(std::move(kit_try_r_).error()); \
  } while (0)

// Declares or assigns `lhs` from a Result, returning its error from the enclosing function.
#define KIT_ASSIGN_OR_RETURN(lhs, expr) \
  KIT_ASSIGN_OR_RETURN_IMPL_(KIT_CONCAT_(kit_r_, __LINE__), lhs, expr, return)
#define KIT_CO_TRY(expr)                                                      \
  do {                                                                        \
    if (auto&& kit_try_r_ = (expr); !kit_try_r_)                              \
      co_return ::tl::unexpected<::kit::Error>(std::move(kit_try_r_).error()); \
  } while (0)
// Coroutine form: `KIT_CO_ASSIGN_OR_RETURN(auto x, co_await f());`
#define KIT_CO_ASSIGN_OR_RETURN(lhs, expr) \
  KIT_ASSIGN_OR_RETURN_IMPL_(KIT_CONCAT_(kit_r_, __LINE__), lhs, expr, co_return)
#define KIT_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret)             \
  auto tmp = (expr);                                                \
  if (!tmp) ret ::tl::unexpected<::kit::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
