// The decoder of the application's "state.json" on arbitrary text: it never crashes, and a state
// it accepts, brought up to date as at start-up, is saved and read back to the same state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/state/normalize.h"
#include "app/state/state.h"
#include "app/state/state_file.h"

namespace {

// What start-up does after reading the file.
void BringUpToDate(app::State& s) {
  app::migrateSettings(s);
  s.settings = app::normalizeSettings(s.settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  app::State state = app::FreshState();
  if (!app::DecodeState(text, state)) return 0;
  BringUpToDate(state);
  const app::State saved = app::WithoutCredentials(state);
  const std::string written = app::EncodeState(saved);
  app::State again = app::FreshState();
  const bool read = static_cast<bool>(app::DecodeState(written, again));
  if (read) BringUpToDate(again);
  if (!read || !(again == saved)) {
    std::fprintf(stderr, "state read back differs:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
