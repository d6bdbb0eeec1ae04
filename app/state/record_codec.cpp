/*
 * Decodes optional free-form JSON; a value of the wrong kind fails before `out` is touched,
 * keeping its old content.
 */
#include "app/state/record_codec.h"

namespace app::record {

kit::Status DecodeValue(const Json& j, std::optional<Json>& out, std::string_view path) {
  if (j.is_null()) {
    out.reset();
    return kit::Ok();
  }
  if (!j.is_object()) return kit::Fail(kit::json::detail::TypeError(j, path, "object"));
  out = j;
  return kit::Ok();
}

}  // namespace app::record
