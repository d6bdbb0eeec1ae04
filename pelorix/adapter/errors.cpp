/*
 * Defines the shared sentinel errors as heap objects that are never freed, so they stay usable
 * during static destruction.
 */
#include "pelorix/adapter/errors.h"

#include <system_error>

namespace pelorix::adapter {

const kit::Error& ErrInvalidArgument = *new kit::Error("invalid argument",
                                    std::make_error_code(std::errc::invalid_argument));
const kit::Error& ErrAlreadyClosed = *new kit::Error("file already closed");

}  // namespace pelorix::adapter
