// The state as the operations beside the core see it: the subscription operations
// (app/import/subscription_manager.h) and the account cabinet's
// (app/account/cabinet_manager.h) read and change the state through this and nothing else of
// the core. App implements it: the state under its lock, "state.json", the change callback,
// and the reconnect or disconnect a change asks for, taken in order with the core's own
// connects and disconnects.
//
// The functions handed in run under the state lock: they look at or change the state they are
// given and return; they never call back into the store, wait for the network or block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app/state/state.h"
#include "kit/base/error.h"

namespace app {

class engine;

using Clock = std::chrono::system_clock;

// The error of a connect that a later disconnect or connect took over before its start ended
// (the later one decides what runs); recognise it with IsConnectCancelled.
kit::Error connectCancelledError();
bool IsConnectCancelled(const kit::Error& err);

class StateStore {
 public:
  // What a change asks of the connection, when connected or connecting (idle, it stays idle).
  enum class Then { stay, reconnect, disconnect };
  // A change's outcome: the write of "state.json", and the reconnect or disconnect that
  // followed it (Ok when none ran; a reconnect that a later connect or disconnect took over is
  // connectCancelledError).
  struct Changed {
    kit::Status saved;
    kit::Status connection;
  };

  virtual ~StateStore() = default;

  // Runs `look` on the state under the state lock.
  virtual void Read(const std::function<void(const State&)>& look) = 0;
  // Under the state lock: `change`, then the write of the state, then the reconnect or
  // disconnect it asks for is planned. A change whose state the file cannot hold
  // (ErrStateTooLarge) is taken back, and asks for nothing; so is a failed change, which writes
  // nothing (its error is `saved`). After the lock: the change callback, the planned reconnect or
  // disconnect, and the change callback again when one ran.
  virtual Changed Change(const std::function<kit::Result<Then>(State&)>& change) = 0;
  // Under the state lock: `change`, which says whether it changed anything, and a copy of the
  // state taken; after the lock the copy is written (the credential store may keep the write
  // waiting) and the change callback runs. Nothing changed: nothing is written or announced.
  // The write's error is the result.
  virtual kit::Status ChangeWriteAfter(const std::function<bool(State&)>& change) = 0;

  // Connected: the engine runs the selected profile.
  virtual bool Running() = 0;
  // The engine, for the transports that go outside the tunnel.
  virtual std::shared_ptr<engine> EngineHandle() const = 0;
  // The program's log line and clock.
  virtual void Log(std::string_view line) = 0;
  virtual Clock::time_point Now() = 0;
};

}  // namespace app
