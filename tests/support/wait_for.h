#pragma once
#include <chrono>
#include <cstdint>
#include <thread>

namespace kavro::test {

// Polls pred until it holds; false when it still does not after timeoutMs. Threads under test
// signal nothing a test could wait on, so the poll interval trades reaction time for load.
template <typename Pred>
bool WaitFor(Pred pred, uint32_t timeoutMs = 5000, uint32_t pollMs = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

}  // namespace kavro::test
