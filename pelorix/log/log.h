// The platform's logging: a factory per instance hands out per-tag loggers that all write
// through one writer, optionally mirror each message to the host's platform writer and offer
// a short form to subscribers.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "pelorix/log/format.h"
#include "pelorix/log/level.h"

namespace pelorix::log {

// Implemented by the host: receives a second rendering (relative form, no line break).
class PlatformWriter {
 public:
  virtual ~PlatformWriter() = default;
  virtual bool DisableColors() const = 0;
  virtual void WriteMessage(Level level, std::string_view text) = 0;
};

// A byte sink that receives each line in one call.
using Writer = std::function<void(std::string_view)>;

// One observed message: level and short form.
struct Entry {
  Level level = kLevelTrace;
  std::string message;
};

// A bounded queue of entries with a closed signal. Offers never wait; a full queue drops.
class Subscription {
 public:
  explicit Subscription(size_t capacity) : capacity_(capacity) {}
  bool Offer(Entry entry);
  std::optional<Entry> TryPop();
  // Waits up to `timeout` for an entry; nothing when closed and drained or timed out.
  std::optional<Entry> Pop(std::chrono::milliseconds timeout);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  size_t capacity_;
  bool closed_ = false;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// Thrown for a panic-level message; the facade's guard turns it into an error.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {
template <class... Args>
std::string Concat(const Args&... args) {
  fmt::memory_buffer buf;
  (fmt::format_to(std::back_inserter(buf), "{}", args), ...);
  return fmt::to_string(buf);
}
}  // namespace internal

// The per-tag logger. Values are joined without separators.
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;

  // Logs one message. For a fatal message (after the context's override) the line is written
  // at error level and the message comes back as an error; the process never exits. A panic
  // message throws PanicError carrying the line. Otherwise returns an empty error.
  virtual kit::Error Log(const Context& ctx, Level level, std::string message) = 0;

  template <class... A>
  void Trace(const A&... a) {
    Emit(kLevelTrace, a...);
  }
  template <class... A>
  void Debug(const A&... a) {
    Emit(kLevelDebug, a...);
  }
  template <class... A>
  void Info(const A&... a) {
    Emit(kLevelInfo, a...);
  }
  template <class... A>
  void Warn(const A&... a) {
    Emit(kLevelWarn, a...);
  }
  template <class... A>
  void Error(const A&... a) {
    Emit(kLevelError, a...);
  }
  template <class... A>
  [[nodiscard]] kit::Error Fatal(const A&... a) {
    return Log({}, kLevelFatal, internal::Concat(a...));
  }
  template <class... A>
  void Panic(const A&... a) {
    (void)Log({}, kLevelPanic, internal::Concat(a...));
  }
  template <class... A>
  void TraceContext(const Context& c, const A&... a) {
    EmitC(c, kLevelTrace, a...);
  }
  template <class... A>
  void DebugContext(const Context& c, const A&... a) {
    EmitC(c, kLevelDebug, a...);
  }
  template <class... A>
  void InfoContext(const Context& c, const A&... a) {
    EmitC(c, kLevelInfo, a...);
  }
  template <class... A>
  void WarnContext(const Context& c, const A&... a) {
    EmitC(c, kLevelWarn, a...);
  }
  template <class... A>
  void ErrorContext(const Context& c, const A&... a) {
    EmitC(c, kLevelError, a...);
  }
  template <class... A>
  [[nodiscard]] kit::Error FatalContext(const Context& c, const A&... a) {
    return Log(c, kLevelFatal, internal::Concat(a...));
  }
  template <class... A>
  void PanicContext(const Context& c, const A&... a) {
    (void)Log(c, kLevelPanic, internal::Concat(a...));
  }

 protected:
  // Whether a message at this level would be formatted at all.
  virtual bool Enabled(const Context& ctx, Level level) const = 0;

 private:
  template <class... A>
  void Emit(Level level, const A&... a) {
    EmitC(Context{}, level, a...);
  }
  template <class... A>
  void EmitC(const Context& c, Level level, const A&... a) {
    if (!Enabled(c, level)) return;
    (void)Log(c, level, internal::Concat(a...));
  }
};
using ContextLoggerPtr = std::shared_ptr<ContextLogger>;

// The factory of one instance; Subscribe works only when it was made observable.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual kit::Status Close() = 0;
  virtual Level GetLevel() const = 0;
  virtual ContextLoggerPtr Logger() = 0;
  virtual ContextLoggerPtr NewLogger(std::string tag) = 0;
  virtual void SetLevel(Level level) = 0;
  virtual kit::Status Start() = 0;
  virtual kit::Result<SubscriptionPtr> Subscribe() = 0;
  virtual void UnSubscribe(const SubscriptionPtr& subscription) = 0;
};
using FactoryPtr = std::shared_ptr<Factory>;

// The "log" section as the factory needs it.
struct Settings {
  bool disabled = false;
  std::string level;
  std::string output;
  bool timestamp = false;
  bool disable_color = false;
};

struct Options {
  Settings log;
  bool observable = false;
  Writer default_writer;  // may be empty
  TimePoint base_time = Clock::now();
  std::shared_ptr<PlatformWriter> platform_writer;  // may be null
};

// "disabled" gives a factory that does nothing; a bad level fails with
// "parse log level: unknown log level: ...".
kit::Result<FactoryPtr> New(Options options);

// `file_path` non-empty: the file is opened (append, created with mode 0600) by Start.
FactoryPtr NewDefaultFactory(const Formatter& formatter, Writer writer, std::string file_path,
                             std::shared_ptr<PlatformWriter> platform_writer, bool need_observable);

// A factory and logger that does nothing; Subscribe fails with "invalid argument".
FactoryPtr NopFactory();

// The process-wide standard logger (relative seconds, colours, standard error).
ContextLoggerPtr StdLogger();

// Error through the standard logger.
template <class... A>
void Error(const A&... a) {
  StdLogger()->Error(a...);
}

// Writes to the standard error stream in one call per line.
Writer StderrWriter();

}  // namespace pelorix::log
