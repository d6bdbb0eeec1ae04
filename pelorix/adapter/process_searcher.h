// Process lookup: which program owns the local end of a connection, for the routing rules that
// match on the process. The platform's searcher lives in common/process.
#pragma once

#include <memory>
#include <string>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "pelorix/adapter/inbound_context.h"

namespace pelorix::adapter {

class ProcessSearcher {
 public:
  virtual ~ProcessSearcher() = default;
  // Blocks (it reads the kernel's socket table and /proc): run it off the network loops.
  virtual kit::Result<ProcessInfo> FindProcessInfo(const ContextPtr& ctx,
                                                   const std::string& network,
                                                   const kit::net::Socksaddr& source,
                                                   const kit::net::Socksaddr& destination) = 0;
};
using ProcessSearcherPtr = std::shared_ptr<ProcessSearcher>;

}  // namespace pelorix::adapter
