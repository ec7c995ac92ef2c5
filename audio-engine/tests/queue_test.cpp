// Queue operations, next and previous, and shuffle on the engine state.
#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace audio_engine {
namespace {

using testing::StateRig;
using testing::tone_file;
using Titles = std::vector<std::string>;

// Folds success and failure into one string that a test can compare in one go. The "ok: " prefix
// keeps a reply from being mistaken for an error text.
std::string error_text(const EngineResult<std::string>& r) { return r ? "ok: " + *r : format_engine_error(r.error()); }

// Three catalog tracks, all queued in order and none of them started. They share one file because
// these tests look at the order of ids, not at the sound.
struct QueueRig : StateRig {
  base::Uuid a, b, c;
  QueueRig() {
    auto file = tone_file("one.wav", 1.0);
    a = add("A", file);
    b = add("B", file);
    c = add("C", file);
    s.queue = {a, b, c};
  }
};

// Each case runs on a fresh rig. Every operation other than the plain read raises the revision by
// exactly one, even when the queue ends up as it was, for example on removing an unknown id or
// moving to an index out of range.
TEST(QueueOps, EditTheQueueAndStepTheRevision) {
  struct Case {
    std::string name;
    // A function rather than a ready operation, because the ids it needs exist only once the
    // case's rig has been built.
    std::function<QueueOp(QueueRig&)> op;
    Titles queue;
    std::uint64_t revision_step;
  };
  // A move takes the entry out first and then inserts it at the target index: moving 0 to 2 in [A,
  // B, C] leaves [B, C], and index 2 is then the end, giving [B, C, A]. Index 3, the length, is
  // out of range on either side. The operation still succeeds and changes nothing but the
  // revision.
  const Case cases[] = {
      {"read", [](QueueRig&) { return QueueOp{QueueOp::Get{}}; }, {"A", "B", "C"}, 0},
      {"add queued id next moves it", [](QueueRig& r) {
         // An id that is already queued is moved, never doubled. With the flag set it goes to the
         // front.
         return QueueOp{QueueOp::Add{*find_track(r.s, r.b), testing::local("/x.wav"), true}};
       }, {"B", "A", "C"}, 1},
      {"add queued id at the end moves it", [](QueueRig& r) {
         return QueueOp{QueueOp::Add{*find_track(r.s, r.a), testing::local("/x.wav"), false}};
       }, {"B", "C", "A"}, 1},
      {"add a new track", [](QueueRig&) {
         return QueueOp{QueueOp::Add{testing::make_track("D"), testing::local("/x.wav"), false}};
       }, {"A", "B", "C", "D"}, 1},
      {"remove", [](QueueRig& r) { return QueueOp{QueueOp::Remove{r.b}}; }, {"A", "C"}, 1},
      {"remove what is not queued", [](QueueRig&) { return QueueOp{QueueOp::Remove{base::Uuid::new_v4()}}; },
       {"A", "B", "C"}, 1},
      {"move 0 to 2", [](QueueRig&) { return QueueOp{QueueOp::Move{0, 2}}; }, {"B", "C", "A"}, 1},
      {"move 2 to 0", [](QueueRig&) { return QueueOp{QueueOp::Move{2, 0}}; }, {"C", "A", "B"}, 1},
      {"move 0 to 1", [](QueueRig&) { return QueueOp{QueueOp::Move{0, 1}}; }, {"B", "A", "C"}, 1},
      {"move in place", [](QueueRig&) { return QueueOp{QueueOp::Move{1, 1}}; }, {"A", "B", "C"}, 1},
      {"move to the length", [](QueueRig&) { return QueueOp{QueueOp::Move{0, 3}}; }, {"A", "B", "C"}, 1},
      {"move from the length", [](QueueRig&) { return QueueOp{QueueOp::Move{3, 0}}; }, {"A", "B", "C"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueRig r;
    std::uint64_t before = r.s.revision;
    ASSERT_TRUE(apply_queue_op(r.s, c.op(r)));
    EXPECT_EQ(r.titles(r.s.queue), c.queue);
    EXPECT_EQ(r.s.revision - before, c.revision_step);
  }
}

// Adding an id the catalog already knows leaves its title and the catalog's size alone but
// replaces its source. A fresh location thus reaches a known track without renaming it.
TEST(QueueOps, AddKeepsTheCatalogsTrackButTakesTheNewSource) {
  QueueRig r;
  Track renamed = *find_track(r.s, r.b);
  renamed.title = "renamed";
  ASSERT_TRUE(apply_queue_op(r.s, QueueOp{QueueOp::Add{renamed, testing::local("/new.wav"), false}}));
  EXPECT_EQ(r.title_of(r.b), "B");
  EXPECT_EQ(r.s.sources.at(r.b), testing::local("/new.wav"));
  EXPECT_EQ(r.s.catalog.size(), 3u);
}

// A jump takes only its target out of the queue. The entries before it are not skipped over but
// keep their places.
TEST(QueueOps, JumpStartsTheTrackAndFailsWithTheStartsText) {
  QueueRig r;
  ASSERT_TRUE(apply_queue_op(r.s, QueueOp{QueueOp::Jump{r.c}}));
  EXPECT_EQ(r.title_of(r.s.current), "C");
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"A", "B"}));

  auto unknown = apply_queue_op(r.s, QueueOp{QueueOp::Jump{base::Uuid::new_v4()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(format_engine_error(unknown.error()), "no track matched");

  // A queued track whose file is gone: the error names it and it stays out.
  base::Uuid gone = r.add("gone", "/nonexistent/gone.wav");
  // The failing track is dropped from the queue, so it cannot be tried again from there, while C
  // stays current.
  r.s.queue.push_back(gone);
  auto failed = apply_queue_op(r.s, QueueOp{QueueOp::Jump{gone}});
  ASSERT_FALSE(failed);
  // Only the start of the text is pinned, since the reason after the colon comes from the decoding
  // attempt.
  EXPECT_TRUE(format_engine_error(failed.error()).starts_with("failed to open/decode /nonexistent/gone.wav: "))
      << format_engine_error(failed.error());
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"A", "B"}));
  EXPECT_EQ(r.title_of(r.s.current), "C");
}

// With an empty queue and no list flags, next follows catalog order and wraps: B, then C, then A.
TEST(NextAndPrevious, PlainContextWalksTheCatalogAndWraps) {
  QueueRig r;
  r.s.queue.clear();
  ASSERT_TRUE(start_track(r.s, r.b));
  // The first 15 characters cover "ok: now playing". The rest of the reply is left open.
  EXPECT_EQ(error_text(advance_on_next(r.s)).substr(0, 15), "ok: now playing");
  EXPECT_EQ(r.title_of(r.s.current), "C");
  ASSERT_TRUE(advance_on_next(r.s));
  EXPECT_EQ(r.title_of(r.s.current), "A");
}

// The only candidate is the track already playing, so next must start it again instead of failing,
// with shuffle on or off. Unlike an automatic repeat, this step puts the track into the history.
TEST(NextAndPrevious, OneTrackCatalogReplaysIt) {
  for (bool shuffle : {false, true}) {
    StateRig r;
    base::Uuid only = r.add("only", tone_file("one.wav", 1.0));
    r.s.shuffle = shuffle;
    ASSERT_TRUE(start_track(r.s, only));
    ASSERT_TRUE(advance_on_next(r.s));
    EXPECT_EQ(r.title_of(r.s.current), "only");
    EXPECT_EQ(r.titles(r.s.history), (Titles{"only"}));
  }
}

// At the end of a list next is refused, even under repeat TRACK, because that mode governs what
// happens when a track ends by itself. Repeat QUEUE starts the list over from its first track.
TEST(NextAndPrevious, EndOfAFinishedList) {
  QueueRig r;
  r.s.queue.clear();
  r.s.bounded = true;
  ASSERT_TRUE(start_track(r.s, r.a));
  ASSERT_TRUE(start_track(r.s, r.b));  // history [A], current B

  // A refused next changes nothing, so both modes, and the repeat QUEUE step below, start from the
  // same state.
  for (RepeatMode mode : {RepeatMode::Off, RepeatMode::Track}) {
    r.s.repeat = mode;
    EXPECT_EQ(error_text(advance_on_next(r.s)), "это последний трек в списке");
    EXPECT_EQ(r.title_of(r.s.current), "B");
  }

  r.s.repeat = RepeatMode::Queue;
  ASSERT_TRUE(advance_on_next(r.s));
  EXPECT_EQ(r.title_of(r.s.current), "A");
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"B"}));
}

// When more tracks are still expected, next is neither refused nor served from the catalog. It
// succeeds with a waiting message and raises awaiting_more. A and the revision stay as they are.
TEST(NextAndPrevious, GrowingContextsWaitForMore) {
  QueueRig r;
  r.s.queue.clear();
  ASSERT_TRUE(start_track(r.s, r.a));
  std::uint64_t revision = r.s.revision;
  // The second pair is a bounded list that is still filling. Without that flag the same list would
  // count as finished and next would fail.
  for (auto [endless, filling] : {std::pair{true, false}, std::pair{false, true}}) {
    r.s.endless = endless;
    r.s.bounded = filling;
    r.s.filling = filling;
    // Lowered again each round, so that the second round cannot pass on the flag from the first.
    r.s.awaiting_more = false;
    EXPECT_EQ(error_text(advance_on_next(r.s)), "ok: Подбираю следующий трек…");
    EXPECT_TRUE(r.s.awaiting_more);
    EXPECT_EQ(r.title_of(r.s.current), "A");
    EXPECT_EQ(r.s.revision, revision);
  }
}

// Going back needs a history entry: with none the call fails, whether or not a track is playing.
// Otherwise the current track returns to the queue and the last one heard is taken out of the
// history, so that next leads straight back.
TEST(NextAndPrevious, PreviousGoesBackAndNextReturns) {
  QueueRig r;
  r.s.queue.clear();
  EXPECT_EQ(error_text(go_back_on_previous(r.s)), "nothing is currently playing");

  ASSERT_TRUE(start_track(r.s, r.a));
  EXPECT_EQ(error_text(go_back_on_previous(r.s)), "nothing is currently playing");
  EXPECT_EQ(r.title_of(r.s.current), "A");

  ASSERT_TRUE(start_track(r.s, r.b));
  ASSERT_TRUE(go_back_on_previous(r.s));
  EXPECT_EQ(r.title_of(r.s.current), "A");
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"B"}));
  EXPECT_TRUE(r.s.history.empty());
  ASSERT_TRUE(advance_on_next(r.s));
  EXPECT_EQ(r.title_of(r.s.current), "B");
}

// Looks at the spreading step by itself, with a random source meant to leave the order alone. In
// [A1, A2, B] the artists run X, X, Y, and B has to move between the two tracks by X.
TEST(Shuffle, SpreadsArtistsAfterTheShuffle) {
  testing::InOrderRandom in_order;
  StateRig r;
  // A second state is built to use this random source. It takes over the rig's output, so from
  // here on only this state may play.
  EngineState s(std::move(r.s.output), in_order, r.wall);
  auto file = tone_file("one.wav", 1.0);
  // Tracks must be entered into the new state, which the rig's own add() would not do.
  auto add = [&](std::string title, std::string artist) {
    Track t = testing::make_track(std::move(title), std::move(artist));
    take_entry(s, t, testing::local(file));
    return t.id;
  };
  base::Uuid a1 = add("A1", "X"), a2 = add("A2", "X"), b = add("B", "Y");
  s.queue = {a1, a2, b};
  set_shuffle(s, true);
  std::vector<base::Uuid> expected = {a1, b, a2};
  EXPECT_EQ(std::vector<base::Uuid>(s.queue.begin(), s.queue.end()), expected);
}

// The saved order has to be the one from before the first shuffle. If the second call saved the
// queue again, it would store the shuffled order and switching off could not restore the real one.
TEST(Shuffle, OnTwiceKeepsTheFirstSavedOrderAndOffRestoresIt) {
  StateRig r;
  auto file = tone_file("one.wav", 1.0);
  std::deque<base::Uuid> order;
  // A different artist for each track, so the spreading of artists has nothing to separate.
  for (int i = 0; i < 8; ++i) order.push_back(r.add("T" + std::to_string(i), file, "artist " + std::to_string(i)));
  r.s.queue = order;
  set_shuffle(r.s, true);
  EXPECT_NE(r.s.queue, order);
  EXPECT_TRUE(std::is_permutation(r.s.queue.begin(), r.s.queue.end(), order.begin()));
  set_shuffle(r.s, true);
  ASSERT_TRUE(r.s.queue_original);
  EXPECT_EQ(*r.s.queue_original, std::vector<base::Uuid>(order.begin(), order.end()));
  set_shuffle(r.s, false);
  EXPECT_EQ(r.s.queue, order);
  EXPECT_FALSE(r.s.queue_original);
}

// Switching off rebuilds the saved order [A, B, C] but must not bring back B, which was removed
// meanwhile. D is unknown to the saved order and goes last, although it stood first in the
// shuffled queue.
TEST(Shuffle, OffKeepsRemovalsAndPutsAdditionsLast) {
  StateRig r;
  auto file = tone_file("one.wav", 1.0);
  base::Uuid a = r.add("A", file, "1"), b = r.add("B", file, "2"), c = r.add("C", file, "3");
  r.s.queue = {a, b, c};
  set_shuffle(r.s, true);
  std::erase(r.s.queue, b);
  base::Uuid d = r.add("D", file, "4");
  r.s.queue.push_front(d);
  set_shuffle(r.s, false);
  EXPECT_EQ(r.titles(r.s.queue), (Titles{"A", "C", "D"}));
}

// Each call builds a new rig from the same starting state. Titles are compared rather than ids,
// since each rig adds tracks of its own.
TEST(Shuffle, SameSeedSameOrder) {
  auto shuffled = [] {
    StateRig r;
    auto file = tone_file("one.wav", 1.0);
    for (int i = 0; i < 8; ++i) r.s.queue.push_back(r.add("T" + std::to_string(i), file, std::to_string(i)));
    set_shuffle(r.s, true);
    return r.titles(r.s.queue);
  };
  EXPECT_EQ(shuffled(), shuffled());
}

}  // namespace
}  // namespace audio_engine
