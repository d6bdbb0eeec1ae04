/*
 * Formats log messages and passes each one to a writer, to subscribers and to a platform writer.
 * New chooses destination, colours and level from the options; loggers add only a tag and share
 * the factory's state. A log file is opened by Start, so until then its lines reach no writer. One
 * lock guards the writer and its descriptor, another the subscriptions, and the two are never held
 * together.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "kit/text/quote.h"
#include "pelorix/log/log.h"

namespace pelorix::log {
namespace {

// Entries a subscription can hold unread. Beyond that Offer refuses new ones, so a slow reader
// loses the latest lines and does not hold up logging.
constexpr size_t kSubscriptionCapacity = 64;

// One write may accept only part of the data: if 60 of 100 bytes are taken, the loop goes on with
// the remaining 40. An interrupted call wrote nothing and is repeated.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored; a line is never retried
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class DefaultFactory;

// A tag and a shared pointer to the factory, which therefore lives at least as long as its
// loggers.
class ObservableLogger : public ContextLogger {
 public:
  ObservableLogger(std::shared_ptr<DefaultFactory> factory, std::string tag)
      : factory_(std::move(factory)), tag_(std::move(tag)) {}
  kit::Error Log(const Context& ctx, Level level, std::string message) override;

 protected:
  bool Enabled(const Context& ctx, Level level) const override;

 private:
  std::shared_ptr<DefaultFactory> factory_;
  std::string tag_;
};

class DefaultFactory : public Factory, public std::enable_shared_from_this<DefaultFactory> {
 public:
  DefaultFactory(const Formatter& formatter, Writer writer, std::string file_path,
                 std::shared_ptr<PlatformWriter> platform_writer, bool need_observable)
      : formatter_(formatter),
        writer_(std::move(writer)),
        file_path_(std::move(file_path)),
        platform_writer_(std::move(platform_writer)),
        need_observable_(need_observable) {
    // The same base time makes elapsed seconds agree between both outputs.
    platform_formatter_.base_time = formatter.base_time;
    platform_formatter_.disable_colors = platform_writer_ && platform_writer_->DisableColors();
    platform_formatter_.disable_line_break = true;
  }
  ~DefaultFactory() override {
    if (fd_ >= 0) ::close(fd_);
  }

  kit::Status Close() override {
    kit::Error last;
    {
      std::lock_guard lock(write_mu_);
      if (fd_ >= 0) {
        if (::close(fd_) != 0)
          last = kit::Error("close log file", std::error_code(errno, std::system_category()));
        fd_ = -1;
        // The writer captured the descriptor's number, which the system may reuse for another file
        // after the close, so both must go together. A writer that is not backed by a log file
        // stays in use after Close.
        writer_ = nullptr;
      }
    }
    std::lock_guard lock(observer_mu_);
    // Never reset: a later Start can reopen the file, but Subscribe keeps failing.
    observer_closed_ = true;
    for (auto& s : subscriptions_) s->Close();
    subscriptions_.clear();
    if (!last.Empty()) return kit::Fail(last);
    return kit::Ok();
  }

  Level GetLevel() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(Level level) override { level_.store(level, std::memory_order_relaxed); }
  ContextLoggerPtr Logger() override { return NewLogger(""); }
  ContextLoggerPtr NewLogger(std::string tag) override {
    // Needs the factory to be owned by a shared pointer, as NewDefaultFactory arranges.
    return std::make_shared<ObservableLogger>(shared_from_this(), std::move(tag));
  }

  kit::Status Start() override {
    if (file_path_.empty()) return kit::Ok();
    // The log records every destination the user visits: readable by the owner only.
    int fd = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return kit::Fail(
          kit::Error("open " + file_path_, std::error_code(errno, std::system_category())));
    }
    // The file is opened before taking the lock, so a failed open leaves the current writer as it
    // was. A repeated Start swaps descriptor and writer together, with no line in between.
    std::lock_guard lock(write_mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    writer_ = [fd](std::string_view line) { WriteAll(fd, line); };
    return kit::Ok();
  }

  kit::Result<SubscriptionPtr> Subscribe() override {
    if (!need_observable_) return kit::Fail("invalid argument");
    std::lock_guard lock(observer_mu_);
    if (observer_closed_) return kit::Fail("file already closed");
    auto s = std::make_shared<Subscription>(kSubscriptionCapacity);
    subscriptions_.push_back(s);
    return s;
  }

  // Accepts null, and closes a subscription even if it is no longer listed.
  void UnSubscribe(const SubscriptionPtr& subscription) override {
    std::lock_guard lock(observer_mu_);
    std::erase(subscriptions_, subscription);
    if (subscription) subscription->Close();
  }

  bool Enabled(const Context& ctx, Level level) const {
    // Larger levels are more verbose, so a message passes when its level is at or below the set
    // one.
    return OverrideLevelFromContext(level, ctx) <= GetLevel();
  }

  kit::Error Log(const Context& ctx, std::string_view tag, Level level, std::string_view text) {
    level = OverrideLevelFromContext(level, ctx);
    if (level > GetLevel()) return {};
    // Messages quote what clients and servers sent (names, headers): escaped, they cannot forge
    // a line. A final line break stays, for the formatter's rule on it.
    const bool line_break = !text.empty() && text.back() == '\n';
    // Taken off before escaping, which would otherwise turn the final break into visible text.
    if (line_break) text.remove_suffix(1);
    std::string message = kit::text::EscapeControls(text);
    if (line_break) message.push_back('\n');
    // Read once, so that all outputs show the same moment.
    TimePoint now = Clock::now();
    // A fatal message must not end the process: it is written as an error and returned.
    bool fatal = level == kLevelFatal;
    Level written = fatal ? kLevelError : level;
    std::string line, simple;
    if (need_observable_) {
      std::tie(line, simple) = formatter_.FormatWithSimple(ctx, written, tag, message, now);
    } else {
      line = formatter_.Format(ctx, written, tag, message, now);
    }
    // A panic leaves by exception before any output is touched; the caller receives the formatted
    // line without its final break.
    if (level == kLevelPanic) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      throw PanicError(line);
    }
    {
      // Keeps lines from different threads from mixing. The writer is empty for a log file that is
      // not open.
      std::lock_guard lock(write_mu_);
      if (writer_) writer_(line);
    }
    if (need_observable_) {
      std::lock_guard lock(observer_mu_);
      if (!observer_closed_) {
        // The result is ignored: a full queue just misses this entry.
        for (auto& s : subscriptions_) s->Offer(Entry{written, simple});
      }
    }
    if (platform_writer_) {
      // Runs outside both locks, so several threads may be in the platform writer at once.
      platform_writer_->WriteMessage(written,
                                     platform_formatter_.Format(ctx, written, tag, message, now));
    }
    if (fatal) return kit::Error(tag.empty() ? message : std::string(tag) + ": " + message);
    return {};
  }

 private:
  Formatter formatter_;
  Formatter platform_formatter_;
  std::mutex write_mu_;
  Writer writer_;
  int fd_ = -1;
  std::string file_path_;
  std::shared_ptr<PlatformWriter> platform_writer_;
  bool need_observable_;
  std::atomic<Level> level_{kLevelTrace};
  std::mutex observer_mu_;
  bool observer_closed_ = false;
  std::vector<SubscriptionPtr> subscriptions_;
};

kit::Error ObservableLogger::Log(const Context& ctx, Level level, std::string message) {
  return factory_->Log(ctx, tag_, level, message);
}

bool ObservableLogger::Enabled(const Context& ctx, Level level) const {
  return factory_->Enabled(ctx, level);
}

// Factory and logger in one object, so each request for a logger returns the object itself. Even
// fatal and panic messages are dropped, without an error or an exception.
class Nop : public Factory, public ContextLogger, public std::enable_shared_from_this<Nop> {
 public:
  kit::Status Close() override { return kit::Ok(); }
  Level GetLevel() const override { return kLevelTrace; }
  ContextLoggerPtr Logger() override { return shared_from_this(); }
  ContextLoggerPtr NewLogger(std::string) override { return shared_from_this(); }
  void SetLevel(Level) override {}
  kit::Status Start() override { return kit::Ok(); }
  kit::Result<SubscriptionPtr> Subscribe() override { return kit::Fail("invalid argument"); }
  void UnSubscribe(const SubscriptionPtr&) override {}
  kit::Error Log(const Context&, Level, std::string) override { return {}; }

 protected:
  bool Enabled(const Context&, Level) const override { return false; }
};

}  // namespace

bool Subscription::Offer(Entry entry) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(entry));
  }
  // Notified after the lock is released, so the woken reader does not block on it at once.
  cv_.notify_one();
  return true;
}

std::optional<Entry> Subscription::TryPop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

// Entries queued before Close are still handed out. An empty result means that the time ran out or
// that the subscription is closed and drained.
std::optional<Entry> Subscription::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes every waiting reader, since none of them will get another entry.
  cv_.notify_all();
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Writer StderrWriter() {
  return [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
}

FactoryPtr NewDefaultFactory(const Formatter& formatter, Writer writer, std::string file_path,
                             std::shared_ptr<PlatformWriter> platform_writer,
                             bool need_observable) {
  return std::make_shared<DefaultFactory>(formatter, std::move(writer), std::move(file_path),
                                          std::move(platform_writer), need_observable);
}

FactoryPtr NopFactory() { return std::make_shared<Nop>(); }

kit::Result<FactoryPtr> New(Options options) {
  if (options.log.disabled) return NopFactory();
  Writer writer;
  std::string file_path;
  // Stays true for a caller's own writer, where only the disable_color option decides on colours.
  bool terminal = true;
  const std::string& output = options.log.output;
  if (output.empty()) {
    if (options.default_writer) {
      writer = std::move(options.default_writer);
    } else {
      writer = StderrWriter();
      terminal = ::isatty(STDERR_FILENO) == 1;
    }
  } else if (output == "stderr") {
    writer = StderrWriter();
    terminal = ::isatty(STDERR_FILENO) == 1;
  } else if (output == "stdout") {
    writer = [](std::string_view line) { WriteAll(STDOUT_FILENO, line); };
    terminal = ::isatty(STDOUT_FILENO) == 1;
  } else {
    // Any other text is a file path; the writer stays empty until Start opens it.
    file_path = output;
  }
  Formatter f;
  f.base_time = options.base_time;
  // Colour codes only reach terminals.
  f.disable_colors = options.log.disable_color || !file_path.empty() || !terminal;
  // A file gets no time at all unless timestamps are requested, while other outputs fall back to
  // elapsed seconds.
  f.disable_timestamp = !file_path.empty() && !options.log.timestamp;
  f.full_timestamp = options.log.timestamp;
  f.timestamp_format = std::string(kDefaultTimestampFormat);
  Level level = kLevelTrace;
  // An empty level means trace; text that does not parse fails before a factory is made.
  if (!options.log.level.empty()) {
    auto parsed = ParseLevel(options.log.level);
    if (!parsed) return kit::Fail(kit::Error::Wrap(parsed.error(), "parse log level"));
    level = *parsed;
  }
  auto factory = NewDefaultFactory(f, std::move(writer), std::move(file_path),
                                   std::move(options.platform_writer), options.observable);
  factory->SetLevel(level);
  return factory;
}

ContextLoggerPtr StdLogger() {
  // Built once, on the first call, even if threads race for it; elapsed seconds count from that
  // moment.
  static const FactoryPtr factory = [] {
    Formatter f;
    f.base_time = Clock::now();
    return NewDefaultFactory(f, StderrWriter(), "", nullptr, false);
  }();
  return factory->Logger();
}

}  // namespace pelorix::log
