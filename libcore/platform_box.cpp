/*
 * Adapts varko_log's WriteLine to a log Writer that captures no state.
 */
#include "libcore/platform_box.h"

#include "libvarko/varko_log/varko_log.h"

namespace libcore {

pelorix::log::Writer PlatformLogWriter() {
  return [](std::string_view line) { libvarko::varko_log::WriteLine(line); };
}

}  // namespace libcore
