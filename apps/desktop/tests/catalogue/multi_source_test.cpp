/*
 * Checks how one query is sent to six sources at once and how their answers become one ordered
 * list or one error. A test fills a Script with an answer, an error or a crash per source and
 * passes its search function to search_all_sources, which calls it from several workers. The
 * merged ids then show what was dropped and in which order the rest came out. Where there are no
 * results, the error text shows which source's failure was chosen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "desktop/catalogue/multi_source.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Confidence and match kind are what the tests vary; title and artist are the same for every hit,
// so they cannot influence the order.
MatchCandidate hit(std::string id, std::uint32_t confidence, MatchKind kind = MatchKind::Similar) {
  MatchCandidate h;
  h.id = std::move(id);
  h.title = "Song";
  h.artist = "Band";
  h.confidence = confidence;
  h.match_kind = kind;
  return h;
}

std::vector<std::string> ids(const std::vector<MatchCandidate>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// What each source answers: a list, an error text, or a crash.
struct Script {
  // The workers read this and the list of crashing sources without a lock, so both must be filled
  // before the search starts. A source without an entry answers with an empty list, which is not a
  // failure.
  std::map<CatalogueSource, base::Result<std::vector<MatchCandidate>>> answers;
  std::vector<CatalogueSource> crashing;
  // Atomic because several workers count up at the same time.
  std::atomic<int> calls{0};

  // The returned function refers to this Script, which must outlive the search.
  SourceSearch search() {
    return [this](CatalogueSource source, std::string_view, ExpectedDuration) -> base::Result<std::vector<MatchCandidate>> {
      ++calls;
      // Checked before the answers, so a source listed as crashing crashes even if it has an
      // answer too.
      if (std::find(crashing.begin(), crashing.end(), source) != crashing.end()) base::panic("source search failed");
      auto found = answers.find(source);
      if (found == answers.end()) return std::vector<MatchCandidate>{};
      return found->second;
    };
  }
};

// Keeps the crash reports of workers that fail on purpose off stderr.
class QuietPanics {
 public:
  // The hook is global to the process: the old one is taken out first and put back by the
  // destructor, also when a failed assertion leaves the test early.
  QuietPanics() : previous_(base::take_panic_hook()) { base::set_panic_hook([](const base::PanicInfo&) {}); }
  ~QuietPanics() { base::set_panic_hook(std::move(previous_)); }

 private:
  base::PanicHook previous_;
};

TEST(SearchAllSources, ABlankQueryStartsNoSearch) {
  Script script;
  // The last text ends in a no-break space, so blanks outside ASCII are trimmed as well.
  for (const char* query : {"", "   ", "\t\n\u00a0"}) {
    auto result = search_all_sources(query, std::nullopt, script.search());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Пустой запрос");
  }
  EXPECT_EQ(script.calls, 0);
}

TEST(SearchAllSources, DropsVariantsAndWeakArchiveOrJamendoResultsThenOrdersByConfidence) {
  Script script;
  // The variant is dropped although its 100 is the highest confidence. For Archive and Jamendo 59
  // is dropped and 60 stays, while Soundcloud and Funkwhale keep hits with as little as 10.
  script.answers.emplace(CatalogueSource::Youtube,
                         std::vector{hit("yt1", 80), hit("yt-variant", 100, MatchKind::Variant), hit("yt2", 50)});
  script.answers.emplace(CatalogueSource::Soundcloud, std::vector{hit("sc-1", 80), hit("sc-2", 10)});
  script.answers.emplace(CatalogueSource::Archive, std::vector{hit("ia-59", 59), hit("ia-60", 60)});
  script.answers.emplace(CatalogueSource::Jamendo, std::vector{hit("jm-59", 59), hit("jm-90", 90)});
  // One failed source does not spoil the answer as long as others have results.
  script.answers.emplace(CatalogueSource::Commons, base::fail("Commons не ответил"));
  // An exact match gets no advantage: at 80 it stays behind the two hits with equal confidence
  // from earlier sources.
  script.answers.emplace(CatalogueSource::Funkwhale,
                         std::vector{hit("fw-1", 10), hit("fw-exact", 80, MatchKind::Exact)});
  auto result = search_all_sources("  song  ", 215, script.search());
  ASSERT_TRUE(result) << result.error();
  // Equal confidences keep source order, then each source's own order.
  EXPECT_THAT(ids(*result), ElementsAre("jm-90", "yt1", "sc-1", "fw-exact", "ia-60", "yt2", "sc-2", "fw-1"));
  EXPECT_EQ(script.calls, 6);
}

TEST(SearchAllSources, EverythingDroppedIsAnEmptyAnswerNotAnError) {
  Script script;
  // Both hits are below 60 and the other sources find nothing. Because there were hits before the
  // filter, the result is an empty list and not the error for nothing found.
  script.answers.emplace(CatalogueSource::Archive, std::vector{hit("ia-a", 40), hit("ia-b", 40)});
  auto result = search_all_sources("song", std::nullopt, script.search());
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(*result, IsEmpty());
}

TEST(SearchAllSources, WithoutResultsTheFirstFailureInSourceOrderIsTheAnswer) {
  QuietPanics quiet;
  struct Case {
    std::string name;
    std::map<CatalogueSource, std::string> errors;
    std::vector<CatalogueSource> crashing;
    std::string error;
  };
  // An empty answer is passed over when the failure is chosen, so without an entry for Youtube the
  // Soundcloud error comes first. A crash counts as a failure at its source's place, with a fixed
  // text instead of the panic's own: Archive comes before Jamendo, but after Youtube.
  const Case cases[] = {
      {"nothing failed", {}, {}, "Ничего не найдено"},
      {"every source failed",
       {{CatalogueSource::Youtube, "yt down"}, {CatalogueSource::Soundcloud, "sc down"},
        {CatalogueSource::Archive, "ia down"}, {CatalogueSource::Jamendo, "jm down"},
        {CatalogueSource::Commons, "wc down"}, {CatalogueSource::Funkwhale, "fw down"}},
       {},
       "yt down"},
      {"the video site found nothing",
       {{CatalogueSource::Soundcloud, "sc down"}, {CatalogueSource::Funkwhale, "fw down"}},
       {},
       "sc down"},
      {"a crashed worker", {{CatalogueSource::Jamendo, "jm down"}}, {CatalogueSource::Archive}, "Поиск не удался"},
      {"a crash after a failure", {{CatalogueSource::Youtube, "yt down"}}, {CatalogueSource::Archive}, "yt down"},
  };
  for (const auto& c : cases) {
    Script script;
    for (const auto& [source, error] : c.errors) script.answers.emplace(source, base::fail(error));
    script.crashing = c.crashing;
    auto result = search_all_sources("song", std::nullopt, script.search());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(SearchAllSources, ACrashedWorkerLeavesTheOthersResults) {
  QuietPanics quiet;
  Script script;
  script.crashing = {CatalogueSource::Youtube};
  script.answers.emplace(CatalogueSource::Commons, std::vector{hit("wc-1", 70)});
  auto result = search_all_sources("song", std::nullopt, script.search());
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(ids(*result), ElementsAre("wc-1"));
}

TEST(SearchAllSources, SixSourcesAreSearchedAtOnceWithTheTrimmedQuery) {
  // Every worker waits until all six have started: a search that ran the
  // sources one after another would end here with the time-out.
  std::mutex mutex;
  // Wakes the waiting workers whenever another one has started. Waiting releases the mutex,
  // without which no second worker could get in.
  std::condition_variable all_in;
  // This and the two lists below are written by all workers and guarded by the mutex.
  int started = 0;
  std::vector<std::string> queries;
  std::vector<ExpectedDuration> durations;
  SourceSearch search = [&](CatalogueSource source, std::string_view query,
                            ExpectedDuration expected) -> base::Result<std::vector<MatchCandidate>> {
    std::unique_lock lock(mutex);
    ++started;
    queries.emplace_back(query);
    durations.push_back(expected);
    all_in.notify_all();
    // The condition is checked again on each wake-up, so the first five keep waiting until the
    // sixth arrives.
    if (!all_in.wait_for(lock, 10s, [&] { return started == 6; })) return base::fail("searched one at a time");
    // The id carries the number of the source and all confidences are equal, so x0 to x5 in the
    // result shows source order, whichever worker finished first.
    return std::vector{hit("x" + std::to_string(static_cast<int>(source)), 50)};
  };
  auto result = search_all_sources(" Кино  Звезда ", 212, search);
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(ids(*result), ElementsAre("x0", "x1", "x2", "x3", "x4", "x5"));
  // The outer blanks are gone but the double blank inside stays. The workers add to the lists in
  // no fixed order, so each element is checked against the same value.
  EXPECT_THAT(queries, ::testing::Each(std::string("Кино  Звезда")));
  EXPECT_THAT(durations, ::testing::Each(ExpectedDuration(212)));
}

}  // namespace
}  // namespace desktop
