#include "pelorix/protocol/ssh/ssh.h"

namespace pelorix::protocol::ssh {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::SSHOutboundOptions>(registry, "ssh", NewOutbound);
}

}  // namespace pelorix::protocol::ssh
