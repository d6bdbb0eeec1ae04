#include "app/cmd/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace app::cmd {
namespace {

using namespace std::chrono_literals;

// A thread started before the signals are taken, as a library's static initialisers start one:
// it has them unblocked for its whole life.
class EarlyThread {
 public:
  EarlyThread()
      : thread_([this] {
          sigset_t mask;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          std::unique_lock lock(mu_);
          unblocked_ = !sigismember(&mask, SIGTERM) && !sigismember(&mask, SIGINT) &&
                       !sigismember(&mask, SIGHUP);
          started_ = true;
          cv_.notify_all();
          cv_.wait(lock, [this] { return stop_; });
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~EarlyThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Unblocked() const { return unblocked_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, stop_ = false, unblocked_ = false;
  std::thread thread_;
};

class TerminationSignalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    early_ = new EarlyThread();
    takeTerminationSignals();
  }
  static void TearDownTestSuite() {
    delete early_;
    early_ = nullptr;
  }
  // The next signal within a limit that a loaded machine keeps.
  static int Next() {
    int sig = 0;
    for (int i = 0; i < 100 && sig == 0; ++i) sig = waitTerminationSignal(100ms);
    return sig;
  }
  static inline EarlyThread* early_ = nullptr;
};

TEST_F(TerminationSignalsTest, NoSignalWithinTheLimitIsZero) {
  EXPECT_EQ(waitTerminationSignal(10ms), 0);
}

// Sent to the process, a signal lands on the only thread that has it unblocked, the early one:
// the program goes on and the waiter gets it. Sent to the waiting thread itself, it stays
// pending until waited for.
TEST_F(TerminationSignalsTest, EverySignalReachesTheWaiterWhereverItLands) {
  ASSERT_TRUE(early_->Unblocked());
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(Next(), sig);
    ASSERT_EQ(::pthread_kill(::pthread_self(), sig), 0);
    EXPECT_EQ(Next(), sig);
    EXPECT_EQ(waitTerminationSignal(10ms), 0);
  }
}

}  // namespace
}  // namespace app::cmd
