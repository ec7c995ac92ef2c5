#pragma once
// The scoped worker threads of one catalogue search.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace desktop {

// Runs every job on a thread of its own, all started before any is waited
// for, and gives their results in job order. A job whose thread ends
// abnormally gives nothing; the others are unaffected. A job whose thread
// cannot be started runs on the calling thread instead, so nothing hangs.
// `meanwhile` runs on the calling thread once every job has started.
template <class T>
std::vector<std::optional<T>> run_in_parallel(const std::string& name, std::vector<std::function<T()>> jobs,
                                              const std::function<void()>& meanwhile = nullptr) {
  std::vector<std::optional<T>> results(jobs.size());
  std::vector<base::Thread> threads(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto body = [&results, &jobs, i] { results[i] = jobs[i](); };
    auto thread = base::spawn_thread(name, base::kDefaultStack, body);
    if (thread) {
      threads[i] = std::move(*thread);
    } else {
      try {
        body();
      } catch (...) {
        results[i].reset();
      }
    }
  }
  if (meanwhile) meanwhile();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].joinable() && !threads[i].join()) results[i].reset();
  }
  return results;
}

}  // namespace desktop
