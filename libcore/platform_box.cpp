#include "libcore/platform_box.h"

#include "libvarko/varko_log/varko_log.h"

namespace libcore {

namespace {
class BoxPlatformLogWriterWrapper final : public pelorix::log::PlatformWriter {
 public:
  bool DisableColors() const override { return true; }
  void WriteMessage(pelorix::log::Level, std::string_view text) override {
    libvarko::varko_log::WriteMessage(text);
  }
};
}  // namespace

std::shared_ptr<pelorix::log::PlatformWriter> PlatformLogWriter() {
  static auto w = std::make_shared<BoxPlatformLogWriterWrapper>();
  return w;
}

}  // namespace libcore
