// The two commands; each returns the process exit code.
#pragma once

#include "cli_options.h"

namespace stunc_cli {

int RunProbe(const Options &options);
int RunWatch(const Options &options);

}  // namespace stunc_cli
