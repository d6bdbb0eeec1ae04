/*
 * Turns a caught exception into an error by rethrowing it, so that its type picks the handler that
 * can read its message, and appends a stack trace.
 */
#include "kit/base/guard.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace kit {

Error PanicError(std::string_view name, std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    if (ex) std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const Error& e) {
    what = e.Message();
  } catch (...) {
  }
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  return Error(fmt::format("{} panic: {}\n{}", name, what, trace.str()));
}

}  // namespace kit
