// A child process held back until this process has seen its process number and let it go.
#pragma once

#include <sys/types.h>

#include <functional>

#include "kit/base/error.h"

namespace qv::testing {

// Forks a child that waits until `admit` (when set) has been called here with its process
// number. When `admit` says false the child is ended before it does anything, and another is
// forked (at most 50 times): for a program whose behaviour depends on its process number. The
// admitted child then runs `child`, which must not return (it execs, or ends with _exit). With
// `own_group`, the child leads a process group of its own, which exists before `admit` runs.
// Descriptors the caller opened stay open in the child; a child ended unstarted never wrote
// to them.
kit::Result<pid_t> ForkAdmitted(const std::function<void()>& child,
                                const std::function<bool(pid_t)>& admit, bool own_group = false);

}  // namespace qv::testing
