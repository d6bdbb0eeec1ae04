#include <iostream>

#include "app/cmd/run.h"
#include "app/cmd/session_user_switch.h"
#include "kit/net/memory_trim.h"
#include "kit/net/socket_options.h"

int main(int argc, char** argv) {
  // Started as root for a desktop user, the program is that user from here on, with only the
  // network capabilities: before any thread starts and before anything of the user's is read.
  if (auto st = app::cmd::BecomeSessionUser(argc, argv); !st) {
    std::cerr << "quorvanta: " << st.error().Message() << std::endl;
    return 1;
  }
  // Every relayed connection holds descriptors: take what the system allows.
  (void)kit::net::RaiseOpenFileLimit();
  // After a burst of connections closes, what they took goes back to the system.
  kit::net::StartMemoryTrimmer();
  return app::cmd::Main(argc, argv);
}
