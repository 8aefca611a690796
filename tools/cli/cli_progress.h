// Live progress on a terminal: one status line on standard error, redrawn
// while the main thread blocks in the library's waiting calls.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace stunc_cli {

class ProgressLine {
public:
    // Draws only when enabled (standard error is a terminal).
    ProgressLine(bool enabled, std::chrono::steady_clock::time_point start);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    enum class Phase { Classifying, Ports };
    void SetPhase(Phase phase) { phase_ = phase; }
    // Clears the line and ends the drawing thread.
    void Stop();

private:
    void Run();
    std::string Describe() const;

    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<Phase> phase_{Phase::Classifying};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seconds since start, for reports and events.
double SecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace stunc_cli
