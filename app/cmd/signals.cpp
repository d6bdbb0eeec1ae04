#include "app/cmd/signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace app::cmd {

namespace {

constexpr int kTermination[] = {SIGINT, SIGTERM, SIGHUP};

// A signal that a thread with them unblocked took, for the waiting thread.
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);

void note(int sig) { noted.store(sig); }

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTermination) sigaddset(&set, sig);
  return set;
}

}  // namespace

void takeTerminationSignals() {
  const sigset_t set = terminationSet();
  // The handlers first: a thread made before this call has the signals unblocked, and a signal
  // it took between the two steps would otherwise end the program by the default action.
  struct sigaction sa {};
  sa.sa_handler = note;
  sa.sa_mask = set;
  sa.sa_flags = SA_RESTART;
  for (int sig : kTermination) ::sigaction(sig, &sa, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitTerminationSignal(std::chrono::milliseconds limit) {
  if (int sig = noted.exchange(0)) return sig;
  const sigset_t set = terminationSet();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec slice{static_cast<time_t>(s.count()),
                 static_cast<long>(std::chrono::nanoseconds(limit - s).count())};
  int sig = ::sigtimedwait(&set, nullptr, &slice);
  if (sig > 0) return sig;
  return noted.exchange(0);
}

}  // namespace app::cmd
