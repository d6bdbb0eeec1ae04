// The self-check: connects the selected server on a private local port, probes through it,
// prints a short report and gives the exit status (0 all passed, else 1). The stored state is
// read, never written.
#pragma once

#include <ostream>

#include "app/core/app.h"
#include "app/probe/endpoints.h"

namespace app {

// 20800 plus the process number modulo 1000.
int checkPort(long pid);

struct CheckOptions {
  // The application's options (engine, credentials, core initialisation, data directory);
  // the check makes it read-only.
  AppOptions app;
  Endpoints probes;
  long pid = 0;
};

int selfCheck(CheckOptions options, std::ostream& out);

}  // namespace app
