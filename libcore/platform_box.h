// The platform writer given to every instance: its second rendering goes to the log file.
#pragma once

#include <memory>

#include "pelorix/log/log.h"

namespace libcore {

std::shared_ptr<pelorix::log::PlatformWriter> PlatformLogWriter();

}  // namespace libcore
