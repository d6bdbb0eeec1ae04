#include "app/cmd/run.h"
#include "kit/net/memory_trim.h"
#include "kit/net/socket_options.h"

int main(int argc, char** argv) {
  // Every relayed connection holds descriptors: take what the system allows.
  (void)kit::net::RaiseOpenFileLimit();
  // After a burst of connections closes, what they took goes back to the system.
  kit::net::StartMemoryTrimmer();
  return app::cmd::Main(argc, argv);
}
