#include "server_state.h"

#include <chrono>

namespace stunc_server {

std::vector<std::pair<std::string, std::uint64_t>> totals(const std::vector<const Stats*>& all) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::size_t index = 0;
    // The names come from the first worker and the others are added by position, which requires
    // each to visit the counters in the same order every time. Counts of 3 and 4 become 7; with no
    // workers the list is empty.
    all[i]->each([&](const char* name, const Counter& counter) {
      if (i == 0) counts.emplace_back(name, 0);
      counts[index++].second += counter.get();
    });
  }
  return counts;
}

std::string counts_text(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  std::string text;
  for (const auto& [name, value] : counts) {
    if (!text.empty()) text += ' ';
    text += name + '=' + std::to_string(value);
  }
  return text;
}

Shared::Shared(const Options& opts, std::size_t workers)
    : options(opts), sources(4096), transactions(4096), feed(workers, opts.max_credentials) {}

void Shared::log(const std::string& line) const {
  if (!options.verbose) return;
  log_line(Level::Debug, line);
}

ServerState::ServerState(Shared& shared_state, std::size_t index)
    : shared(shared_state),
      options(shared_state.options),
      events(shared_state.events),
      worker(index),
      credentials(shared_state.options.max_credentials,
                  std::chrono::seconds(shared_state.options.credential_lifetime_s)) {}

}  // namespace stunc_server
