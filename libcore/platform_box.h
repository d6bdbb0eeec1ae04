// Where every platform instance writes its log lines: the process's log file, each line once
// (the file is also standard error, so the lines are not written there as well).
#pragma once

#include "pelorix/log/log.h"

namespace libcore {

pelorix::log::Writer PlatformLogWriter();

}  // namespace libcore
