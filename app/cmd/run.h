// The program's entry: command line, version, self-check, the application core and its
// headless run until a termination signal.
#pragma once

namespace app::cmd {

// The process's exit status.
int Main(int argc, char** argv);

}  // namespace app::cmd
