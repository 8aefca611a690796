// stunc: command-line front end of the stunc library.
#include <cstdio>
#include <string>
#include <vector>

#include "cli_commands.h"
#include "cli_options.h"

// Turns the command line into a run: parse, fill in open addresses, dispatch. Failures print to
// stderr and have their own exit codes, kExitUsage and kExitResolve, so scripts can tell them
// apart.
int main(int argc, char **argv)
{
    using namespace stunc_cli;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ParseResult parsed = ParseArguments(arguments);
    switch (parsed.outcome) {
    case ParseOutcome::Help:
        std::fputs(HelpText().c_str(), stdout);
        return kExitOk;
    case ParseOutcome::Version:
        std::printf("stunc %s\n", STUNC_VERSION);
        return kExitOk;
    case ParseOutcome::Error:
        std::fprintf(stderr, "stunc: %s\n%s", parsed.message.c_str(), UsageText().c_str());
        return kExitUsage;
    case ParseOutcome::Run:
        break;
    }
    // Fills addresses left at 0 in place, so it must come before the commands, which read them
    // from the options.
    std::string unresolved = ResolveAddresses(&parsed.options);
    if (!unresolved.empty()) {
        std::fprintf(stderr, "stunc: %s\n", unresolved.c_str());
        return kExitResolve;
    }
    // Any command other than Probe runs as watch; a new one needs its own branch here.
    return parsed.options.command == Command::Probe ? RunProbe(parsed.options)
                                                    : RunWatch(parsed.options);
}
