// Sentinel errors shared by the managers and the platform instance.
#pragma once

#include "kit/base/error.h"

namespace pelorix::adapter {

extern const kit::Error& ErrInvalidArgument;  // "invalid argument" (EINVAL)
extern const kit::Error& ErrAlreadyClosed;    // "file already closed"

}  // namespace pelorix::adapter
