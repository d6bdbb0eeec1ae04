/*
 * Overrides seven fields of a default-constructed yamux Config for QRVN-V1 and leaves the others
 * at the defaults of kit/mux.
 */
#include "qrvn/mux/mux.h"

namespace qrvn::mux {

Config V1Config() {
  Config c;
  c.accept_backlog = 1024;
  c.enable_keepalive = true;
  c.keepalive_interval = std::chrono::seconds(10);
  c.connection_write_timeout = std::chrono::seconds(10);
  c.max_stream_window = 16u << 20;
  c.stream_open_timeout = std::chrono::seconds(30);
  c.stream_close_timeout = std::chrono::minutes(5);
  return c;
}

}  // namespace qrvn::mux
