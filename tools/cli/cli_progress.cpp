/*
 * Keeps one status line on standard error up to date from a background thread while the main
 * thread is blocked. Run prints what Describe makes of the library's state until Stop sets a flag,
 * joins the thread and erases the line; phase and flag are atomics, as both threads touch them.
 */
#include "cli_progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli_library.h"

namespace stunc_cli {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ProgressLine::ProgressLine(bool enabled, std::chrono::steady_clock::time_point start)
    : enabled_(enabled), start_(start)
{
    if (enabled_) {
        thread_ = std::thread([this] { Run(); });
    }
}

ProgressLine::~ProgressLine()
{
    Stop();
}

void ProgressLine::Stop()
{
    stop_ = true;
    // False when drawing was never enabled or Stop has already run, so the destructor can call it
    // again after an explicit Stop.
    if (thread_.joinable()) {
        thread_.join();
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

std::string ProgressLine::Describe() const
{
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "[%5.1f s] ", SecondsSince(start_));
    std::string text = elapsed;
    if (phase_ == Phase::Ports) {
        return text + "looking up the public address of the ports";
    }
    NatTestView test = ReadNatTest();
    if (!test.active) {
        return text + "classifying the NAT";
    }
    text += NatTestName(test.state);
    if (test.waiting_credentials) {
        return text + ": waiting for credentials (shared secret over TCP)";
    }
    if (test.transmission == 0) {
        return text + ": answered";
    }
    text += ": transmission " + std::to_string(test.transmission) + " of 5";
    if (test.transmission > 1) {
        text += " (" + std::to_string(test.transmission - 1) + " retransmission" +
                (test.transmission > 2 ? "s" : "") + ")";
    }
    return text;
}

void ProgressLine::Run()
{
    while (!stop_) {
        std::string line = "\r\033[K" + Describe();
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        // Redraws about every 200 ms, but sleeps in 50 ms slices so that Stop waits for roughly
        // one slice at most.
        for (int i = 0; i < 4 && !stop_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace stunc_cli
