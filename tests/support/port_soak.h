// One soak of the real program's local proxy port: the executable, connected in "mixed" mode
// with the settings the app writes by default, under a chosen descriptor limit, holds many
// SOCKS5 connections relayed to an echo server while new clients come; then they are closed
// and the program's descriptors and memory are read again. The figures are the caller's to
// judge (a test asserts on them, the soak in bench/ also prints them).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/base/error.h"

namespace qv::testing {

struct PortSoakOptions {
  std::string program;  // the executable
  size_t connections = 10000;
  // The limit the program starts under (it may raise its soft limit itself).
  rlim_t soft = 1024, hard = 65536;
  // Opened and closed before the baseline is read, so that what the program sets up once is
  // part of it.
  size_t warm_up = 1000;
  // How long the descriptors may take to return to the baseline after the close.
  std::chrono::milliseconds settle_limit = std::chrono::seconds(10);
  // How long after the close the resident memory is first read; it is read again once it has
  // stopped falling (at most `settle_limit` later).
  std::chrono::milliseconds rss_delay = std::chrono::seconds(3);
  // Sent and echoed on every connection (each exchange whole, so keep it small).
  std::string payload = "soak-0123456789abcdef";
};

struct PortSoakFigures {
  long limit = 0;  // the program's soft limit once it runs
  size_t relayed = 0;    // connections opened and echoing
  size_t failed = 0;     // connections that could not be opened
  size_t exchanged = 0;  // of those, still echoing after three more rounds on all of them
  double open_seconds = 0;
  long fds_base = 0, fds_peak = 0, fds_after = 0;
  double settle_ms = -1;  // after the close, when the descriptors were back (-1: never)
  long rss_base = 0, rss_peak = 0, rss_after = 0;  // KiB
  bool probe_served = false;  // every new client while the connections were open
  double probe_ms = 0;        // the slowest of them
  bool served_after = false;  // a new client after the close
  int exit_status = 0;        // on SIGTERM at the end
  std::string terminal;       // the program's terminal and log tail when something went wrong
};

// How far above the baseline the resident memory may stay after the close: the allocator keeps
// some freed memory for reuse instead of handing every page back, so 16 MiB or a tenth of what
// the connections took at their peak, whichever is larger (KiB).
long RssSlackKiB(const PortSoakFigures& figures);

// Runs one soak against the echo server on 127.0.0.1:`echo`. The caller provides the display
// (DISPLAY) and, if it wants one, the network namespace; its own descriptor limit must hold the
// client ends. Fails when the program does not come up.
kit::Result<PortSoakFigures> SoakProgramPort(const PortSoakOptions& options, uint16_t echo);

}  // namespace qv::testing
