#include "app/cmd/run.h"
#include "kit/net/socket_options.h"

int main(int argc, char** argv) {
  // Every relayed connection holds descriptors: take what the system allows.
  (void)kit::net::RaiseOpenFileLimit();
  return app::cmd::Main(argc, argv);
}
