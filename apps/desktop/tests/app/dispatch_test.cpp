// The argument reader and the table's two modes, driven through a table of
// test commands shaped like the program's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/panic.hpp"
#include "desktop/app/dispatch.hpp"
#include "platform/shell.hpp"

namespace desktop::dispatch {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "ok:<json>", "bytes:<bytes>" or "error:<text>"; "unhandled" when the table
// does not know the name.
std::string send(const CommandTable& table, const AppHandle& app, std::string name, std::string body,
                 bool raw = false) {
  // The promise sits behind a shared_ptr so that the callback still has it if the reply comes from
  // another thread, even after this function has returned. Capturing the pointer also lets the
  // lambda stay const while it sets the value.
  auto reply = std::make_shared<std::promise<std::string>>();
  auto answered = reply->get_future();
  platform::shell::Responder responder(name, [reply](platform::shell::Reply r, platform::shell::ReplyKind kind) {
    // A promise takes a single value, so a second reply to the same call would throw
    // std::future_error instead of passing unnoticed.
    if (!r) return reply->set_value("error:" + r.error());
    reply->set_value((kind == platform::shell::ReplyKind::Bytes ? "bytes:" : "ok:") + *r);
  });
  // The responder took its own copy of the name above, so the name can be moved into the call
  // here. On false the future must not be waited for, since no handler is going to fill it.
  if (!table.dispatch(CommandCall{std::move(name), std::move(body), raw, app, responder})) return "unhandled";
  // Blocks without a time limit until the callback has run, which lets the tests treat synchronous
  // and asynchronous commands alike.
  return answered.get();
}

// Gives each test a fresh shell and a table whose bodies capture the fixture to count their runs.
// The declaration order matters: app_ is taken from shell_, so the shell has to be built first.
class Dispatch : public ::testing::Test {
 protected:
  platform::shell::Shell shell_{platform::shell::ShellConfig{}};
  AppHandle app_ = shell_.handle();
  // A plain int is enough. send() waits for the reply before it returns, and the future orders the
  // body's increment before the test's read.
  int runs_ = 0;

  // Each entry gives a name, a body and then one reader per parameter, in the order of the body's
  // parameters. The key in the reader ties a value to its place, not the order of keys in the
  // JSON.
  CommandTable table_{{
      sync_command(
          "playlist_get",
          [this](const std::string& id) {
            ++runs_;
            return id;
          },
          arg<std::string>("id")),
      sync_command(
          "like_toggle",
          [this](std::string_view title, const std::optional<std::string>& thumbnail) {
            ++runs_;
            // The reader produces a std::string and the body sees it as a view, so the result is
            // built as a new string and does not point into the argument.
            return std::string(title) + "/" + thumbnail.value_or("none");
          },
          arg<std::string>("title"), arg<std::optional<std::string>>("thumbnail")),
      sync_command(
          "queue_move",
          [this](std::uint64_t from, std::uint64_t to) {
            ++runs_;
            // The sum shows which value landed in which parameter: from 2 and to 3 give 23, while
            // swapped arguments would give 32.
            return from * 10 + to;
          },
          arg<std::uint64_t>("from"), arg<std::uint64_t>("to")),
      sync_command(
          "listen_set_timezone", [this](std::int32_t) { ++runs_; }, arg<std::int32_t>("minutes")),
      sync_command(
          "get_state",
          [this](AppState&, const std::string&) {
            ++runs_;
            return true;
          },
          kState, arg<std::string>("id")),
      sync_command("refused", []() -> base::Result<void> { return base::fail("плейлист не найден"); }),
      async_command("search_online", [](std::string query) { return query + "!"; }, arg<std::string>("query")),
      async_command("offline_list", []() -> int { base::panic("disk gone"); }),
      async_command("cache_stats",
                    [](std::uint64_t n) {
                      // The body returns the pool's task, not a number, and the reply is what that
                      // task ends with. n is captured by value because the body has returned by
                      // the time the pool may run the inner lambda.
                      return platform::default_runtime().spawn_blocking([n]() -> base::Result<std::uint64_t> {
                        if (n == 0) return base::fail("nothing cached");
                        return n * 2;
                      });
                    },
                    arg<std::uint64_t>("n")),
      async_command("edit_clip_bytes",
                    [](std::string id) {
                      return platform::default_runtime().spawn_blocking(
                          [id]() -> base::Result<platform::shell::Bytes> {
                            if (id.empty()) return base::fail("no clip");
                            // The explicit length 2 keeps the zero byte; built from the pointer
                            // alone, the suffix would be empty. A zero byte and a quote would both
                            // be escaped in JSON, so they reveal whether the payload went out raw.
                            return platform::shell::Bytes{id + std::string("\0\"", 2)};
                          });
                    },
                    arg<std::string>("id")),
      sync_command("pets_list", [] { return platform::shell::Bytes{"[]"}; }),
  }};
};

// Compares whole replies, so the wording of the error texts is pinned along with the values.
TEST_F(Dispatch, ArgumentsAreReadByKeyWithTheReadersTexts) {
  struct Case {
    const char* command;
    const char* body;
    std::string reply;
  };
  // An empty body and an array are treated like an object without the key, hence the missing-key
  // text. An explicit null is different: it is a type error for a string but an empty value for an
  // optional. The timezone rows sit on the edge of 32 bits: -2147483648 is the lowest value that
  // fits, 2147483648 is one past the highest.
  const Case cases[] = {
      {"playlist_get", R"({"id":"p1"})", R"(ok:"p1")"},
      {"playlist_get", "{}",
       "error:invalid args `id` for command `playlist_get`: command playlist_get missing required key id"},
      {"playlist_get", "", "error:invalid args `id` for command `playlist_get`: command playlist_get missing required key id"},
      {"playlist_get", "[1]",
       "error:invalid args `id` for command `playlist_get`: command playlist_get missing required key id"},
      {"playlist_get", R"({"id":null})",
       "error:invalid args `id` for command `playlist_get`: invalid type: null, expected a string"},
      // A key given twice is refused; one no argument reads is not looked at.
      {"playlist_get", R"({"id":"a","id":"b"})",
       "error:invalid args `id` for command `playlist_get`: duplicate field `id`"},
      {"playlist_get", R"({"id":"a","extra":1,"extra":2})", R"(ok:"a")"},
      {"like_toggle", R"({"title":"t"})", R"(ok:"t/none")"},
      {"like_toggle", R"({"title":"t","thumbnail":null})", R"(ok:"t/none")"},
      {"like_toggle", R"({"thumbnail":"x","title":"t","extra":1})", R"(ok:"t/x")"},
      {"like_toggle", R"({"title":"t","thumbnail":5})",
       "error:invalid args `thumbnail` for command `like_toggle`: invalid type: integer `5`, expected a string"},
      // Only the first failure is reported.
      {"like_toggle", R"({"thumbnail":5})",
       "error:invalid args `title` for command `like_toggle`: command like_toggle missing required key title"},
      {"queue_move", R"({"from":2,"to":3})", "ok:23"},
      {"queue_move", R"({"from":-1,"to":0})",
       "error:invalid args `from` for command `queue_move`: invalid value: integer `-1`, expected u64"},
      {"queue_move", R"({"from":1.5,"to":0})",
       "error:invalid args `from` for command `queue_move`: invalid type: floating point `1.5`, expected u64"},
      {"listen_set_timezone", R"({"minutes":-2147483648})", "ok:null"},
      {"listen_set_timezone", R"({"minutes":2147483648})",
       "error:invalid args `minutes` for command `listen_set_timezone`: invalid value: integer `2147483648`, "
       "expected i32"},
      // The handler's own error is the reply unchanged.
      {"refused", "{}", "error:плейлист не найден"},
  };
  for (const auto& c : cases) {
    // The cases share one assertion, so the trace is what tells which command and body failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    EXPECT_EQ(send(table_, app_, c.command, c.body), c.reply);
  }
}

TEST_F(Dispatch, AFailedReadRunsNothing) {
  // Three ways to fail: the key is missing, the value has the wrong type, the JSON is cut off. The
  // last is also reported against the argument being read. Just the common prefix is compared,
  // because the rest differs from case to case.
  for (const char* body : {"{}", R"({"id":7})", "{"}) {
    EXPECT_THAT(send(table_, app_, "playlist_get", body), StartsWith("error:invalid args `id` for command `playlist_get`: "));
  }
  // Here the first argument reads well and the second fails, so a body must not start until the
  // last reader has succeeded.
  EXPECT_THAT(send(table_, app_, "queue_move", R"({"from":1,"to":-3})"), StartsWith("error:invalid args `to`"));
  // Both commands used above increment the counter when their bodies run, so zero proves that
  // neither body was entered.
  EXPECT_EQ(runs_, 0);
}

TEST_F(Dispatch, BytesPayloadCarriesNoArguments) {
  // The raw flag decides the message: the text names the bytes payload and does not complain that
  // "p1" is not JSON.
  EXPECT_EQ(send(table_, app_, "playlist_get", "p1", /*raw=*/true),
            "error:invalid args `id` for command `playlist_get`: command playlist_get expected a value for key id "
            "but the IPC call used a bytes payload");
  // A command without payload arguments does not look at it.
  EXPECT_EQ(send(table_, app_, "refused", "p1", /*raw=*/true), "error:плейлист не найден");
}

TEST_F(Dispatch, ManagedStateIsLookedUpInItsTurn) {
  // The state comes first in the list, so its absence is reported even though
  // the payload lacks `id` too.
  EXPECT_EQ(send(table_, app_, "get_state", "{}"),
            "error:state not managed for field `state` on command `get_state`. You must call `.manage()` before "
            "using this command");
  // The state is added after the table was built and already used once. The next call finds it, so
  // the lookup happens per call and not when the table is made. With the state present, the error
  // moves on to the next argument, the missing id.
  app_.manage(std::make_shared<AppState>());
  EXPECT_EQ(send(table_, app_, "get_state", "{}"),
            "error:invalid args `id` for command `get_state`: command get_state missing required key id");
  EXPECT_EQ(send(table_, app_, "get_state", R"({"id":"x"})"), "ok:true");
}

TEST_F(Dispatch, NamesMatchByteForByte) {
  // Near misses of a known name: a space at either end, another case, one letter too few or too
  // many, and the empty name. The body is a valid one, so the name alone can cause the refusal.
  for (const char* name : {"playlist_get ", "Playlist_get", "playlist_ge", "playlist_gett", " playlist_get", ""}) {
    EXPECT_EQ(send(table_, app_, name, R"({"id":"p1"})"), "unhandled") << '"' << name << '"';
  }
}

TEST_F(Dispatch, AsynchronousCommandsReplyFromTheirTask) {
  EXPECT_EQ(send(table_, app_, "search_online", R"({"query":"jazz"})"), R"(ok:"jazz!")");
  EXPECT_EQ(send(table_, app_, "search_online", "{}"),
            "error:invalid args `query` for command `search_online`: command search_online missing required key query");
  // A body may hand its work to the blocking pool and reply when it ends.
  EXPECT_EQ(send(table_, app_, "cache_stats", R"({"n":21})"), "ok:42");
  // An error returned inside the pool's task reaches the caller as plainly as one returned by a
  // synchronous body.
  EXPECT_EQ(send(table_, app_, "cache_stats", R"({"n":0})"), "error:nothing cached");
  // Raw bytes are replied as they are, not as JSON.
  EXPECT_EQ(send(table_, app_, "edit_clip_bytes", R"({"id":"ab"})"), "bytes:ab" + std::string("\0\"", 2));
  // The bytes kind applies to a successful result; a failure of the same command is still an error
  // text.
  EXPECT_EQ(send(table_, app_, "edit_clip_bytes", R"({"id":""})"), "error:no clip");
  // A synchronous command can return bytes too. Encoded as a JSON string the same result would
  // arrive as "ok:" with quotes around it.
  EXPECT_EQ(send(table_, app_, "pets_list", "{}"), "bytes:[]");
  // A body that panics still answers its caller.
  const auto panicked = send(table_, app_, "offline_list", "{}");
  // The text between the prefix and the panic message is left open, so the two ends are checked
  // separately.
  EXPECT_THAT(panicked, StartsWith("error:task "));
  EXPECT_THAT(panicked, HasSubstr("disk gone"));
}

// Replies in the order they come, each as "name:reply".
struct Replies {
  // Guards got, which is appended to from whichever thread replies and read by the test's thread.
  // The callbacks hold a bare pointer to this object, so it has to stay alive until the last of
  // them has run.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;

  platform::shell::Responder responder(std::string name) {
    return platform::shell::Responder(name, [this, name](platform::shell::Reply r, platform::shell::ReplyKind) {
      std::lock_guard lock(mutex);
      // Errors are marked with "error " and no colon, unlike in send(). The reply kind is ignored,
      // so bytes and JSON look the same here.
      got.push_back(name + ":" + (r ? *r : "error " + r.error()));
      // Notifying while the lock is held means a waiter cannot leave wait_for() before this thread
      // is done with the condition variable.
      changed.notify_all();
    });
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so replies that came earlier count. False means
    // that the time ran out; true means at least count replies, possibly more.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= count; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return got;
  }
};

TEST_F(Dispatch, ASynchronousBodyThatWaitsHoldsUpNoAsynchronousCommand) {
  std::promise<void> release;
  // A shared future can be waited on through a const reference and more than once, and a wait
  // after the release returns at once.
  auto released = release.get_future().share();
  std::atomic<bool> held{false};
  const CommandTable table({
      sync_command("playlist_add",
                   [&] {
                     held = true;
                     // A flush that takes its time; the safety limit only
                     // keeps a broken lane from hanging the suite.
                     (void)released.wait_for(std::chrono::seconds(20));
                     // Cleared before the body returns, so while held reads true the body is still
                     // waiting and its reply has not been sent.
                     held = false;
                     return 1;
                   }),
      sync_command("playlist_get", [] { return 2; }),
      async_command("get_state", [] { return 3; }),
  });
  Replies replies;
  auto call = [&](std::string name) {
    // A failed ASSERT leaves this lambda and not the test; the later waits for a reply count then
    // catch the missing call.
    ASSERT_TRUE(table.dispatch(CommandCall{name, "{}", false, app_, replies.responder(name)}));
  };
  call("playlist_add");
  // Waits until the body has really started, so that the calls below are made while the lane is
  // busy. The deadline turns a body that does not start into a failure instead of an endless loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!held && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Had dispatch() run the body itself, call() would have come back after the 20 second limit with
  // held already false again.
  ASSERT_TRUE(held.load()) << "the synchronous body ran inside the dispatch call";
  call("playlist_get");
  call("get_state");
  ASSERT_TRUE(replies.wait_for(1));
  EXPECT_TRUE(held.load()) << "the asynchronous command waited for the synchronous body";
  // playlist_get was sent before get_state, yet it is not answered: it stays queued behind the
  // held synchronous call.
  EXPECT_EQ(replies.all(), std::vector<std::string>{"get_state:3"});
  release.set_value();
  ASSERT_TRUE(replies.wait_for(3));
  // The synchronous ones in the order they came.
  EXPECT_EQ(replies.all(), (std::vector<std::string>{"get_state:3", "playlist_add:1", "playlist_get:2"}));
}

TEST_F(Dispatch, GroupedCallsThatWaitOneBehindTheOtherRunAsOne) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Written by the command bodies without a lock of its own. The test reads it after the sixth
  // reply, and the mutex in Replies orders those writes before the read.
  std::vector<std::vector<std::string>> groups;
  const CommandTable table({
      sync_command("playlist_add", [&] { return released.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }),
      grouped_sync_command(
          "plays_record", [&](const std::string& title) { groups.push_back({title}); return title; },
          [&](std::vector<std::tuple<std::string>> calls) {
            // The group body receives the argument tuples of the joined calls in one vector and
            // runs once for them. Its single result is then the reply to every call in the group.
            std::vector<std::string> titles;
            for (auto& [title] : calls) titles.push_back(title);
            groups.push_back(titles);
            return std::string("together");
          },
          arg<std::string>("title")),
      sync_command("playlist_get", [] { return 0; }),
  });
  Replies replies;
  auto call = [&](std::string name, std::string body) {
    ASSERT_TRUE(table.dispatch(CommandCall{name, std::move(body), false, app_, replies.responder(name)}));
  };
  call("playlist_add", "{}");  // holds the lane while the rest queue behind it
  call("plays_record", R"({"title":"a"})");
  // A call whose argument cannot be read is answered with its error and drops out, without
  // splitting the group: "a" and "b" still join around it.
  call("plays_record", R"({"title":7})");
  call("plays_record", R"({"title":"b"})");
  call("playlist_get", "{}");  // the order holds: it ends the group
  call("plays_record", R"({"title":"c"})");
  release.set_value();
  ASSERT_TRUE(replies.wait_for(6));
  // "c" has nobody to join, so the single-call body handles it. That is why its group has one
  // title and its reply is "c" and not "together".
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  // The bad call was sent after "a" but its error comes first, because the joined calls are
  // answered together once their group has run.
  EXPECT_EQ(replies.all(),
            (std::vector<std::string>{
                "playlist_add:true",
                "plays_record:error invalid args `title` for command `plays_record`: invalid type: integer `7`, "
                "expected a string",
                R"(plays_record:"together")", R"(plays_record:"together")", "playlist_get:0", R"(plays_record:"c")"}));
}

TEST_F(Dispatch, ACallWaitsOnlyForTheCallsOfItsStores) {
  // Shared with the lane's threads, which may outlive a failed test.
  struct Shared {
    std::promise<void> release;
    // Made from release, so it must be declared after it.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<int> stored{0};  // what the imports store holds
    std::once_flag once;
    void open() {
      // Both the test and the guard below call open(), and setting a promise twice throws; the
      // flag makes the second call do nothing.
      std::call_once(once, [this] { release.set_value(); });
    }
  };
  auto shared = std::make_shared<Shared>();
  // Releases the held body on every way out of the test. An ASSERT returns early, and without this
  // the body would sit out its whole time limit.
  struct OpenAtTheEnd {
    std::shared_ptr<Shared> shared;
    ~OpenAtTheEnd() { shared->open(); }
  } open_at_the_end{shared};
  const CommandTable table({
      sync_command("vk_list",
                   [shared] {
                     shared->held = true;
                     // A long read; the limit only keeps a broken lane from
                     // hanging the suite.
                     (void)shared->released.wait_for(std::chrono::seconds(20));
                     // Read after the wait, not before it: if vk_delete could overtake this body,
                     // the reply would be 1 and not 0.
                     return shared->stored.load();
                   })
          .on(kImportsStore),
      sync_command("vk_delete", [shared] { return ++shared->stored; }).on(kImportsStore),
      sync_command("vk_get", [shared] { return shared->stored.load(); }).on(kImportsStore),
      sync_command("vk_save_playlist", [] { return 3; }).on(kImportsStore | kPlaylistsStore),
      sync_command("playlist_get", [] { return 4; }).on(kPlaylistsStore),
      sync_command("likes_list", [] { return 5; }).on(kLikesStore),
      sync_command("voice_memory_get", [] { return 6; }).on(kVoiceStore),
      sync_command("pets_list", [] { return 7; }),  // names no store: shares them all
  });
  Replies replies;
  auto call = [&](std::string name) {
    ASSERT_TRUE(table.dispatch(CommandCall{name, "{}", false, app_, replies.responder(name)}));
  };
  call("vk_list");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!shared->held && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(shared->held.load());
  // Just two of these six can run now. The first three need the imports store, which is held.
  // playlist_get does not, but it shares the playlists store with vk_save_playlist, which is ahead
  // of it and waiting.
  for (auto name : {"vk_delete", "vk_get", "vk_save_playlist", "playlist_get", "likes_list", "voice_memory_get"})
    call(name);
  ASSERT_TRUE(replies.wait_for(2));
  EXPECT_TRUE(shared->held.load()) << "a call of other stores waited for the held read";
  // The two calls share no store, so either may finish first and the order is not checked.
  EXPECT_THAT(replies.all(), ::testing::UnorderedElementsAre("likes_list:5", "voice_memory_get:6"));
  call("pets_list");
  // Nothing holds the likes store by itself now, so this call waits purely because pets_list,
  // which shares it, is in front.
  call("likes_list");  // behind the call of every store
  shared->open();
  // Nine in total: the held read, the six calls after it, then pets_list and the second
  // likes_list.
  ASSERT_TRUE(replies.wait_for(9));
  const auto all = replies.all();
  // The held read did not see the write that came after it; the read after
  // the write did.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{"vk_list:0", "vk_delete:1", "vk_get:1", "vk_save_playlist:3", "playlist_get:4",
                                      "pets_list:7", "likes_list:5"}));
}

TEST(CommandTable, ARepeatedNameIsRefused) {
  auto make = [] {
    return CommandTable({sync_command("likes_list", [] { return 1; }), sync_command("likes_list", [] { return 2; })});
  };
  // The refusal comes while the table is being built, before a call could reach either of the two
  // bodies.
  EXPECT_THROW(make(), base::Panic);
}

TEST(VoiceDiagnostics, APoisonedLockReadsTheFlagsAndNoDevice) {
  AppState state{.voice_diagnostics = std::make_shared<base::Mutex<VoiceDiagnostics>>(
                     VoiceDiagnostics{.available = true, .ai_ready = true, .input_device = "USB Mic"})};
  EXPECT_EQ(get_voice_diagnostics(state), (VoiceDiagnostics{true, true, "USB Mic"}));
  try {
    // The guard is still alive when the exception is thrown, so it is released during unwinding,
    // and that is what poisons the lock.
    auto guard = state.voice_diagnostics->lock();
    (*guard)->input_device = "US";
    throw std::runtime_error("voice start-up failed midway");
  } catch (const std::runtime_error&) {
  }
  // The device name is neither the old "USB Mic" nor the half-written "US": after a poisoning the
  // text is left blank, while the two flags keep their values.
  EXPECT_EQ(get_voice_diagnostics(state), (VoiceDiagnostics{true, true, ""}));
  EXPECT_EQ(base::json::to_string(get_voice_diagnostics(state)),
            R"({"available":true,"ai_ready":true,"input_device":""})");
}

}  // namespace
}  // namespace desktop::dispatch
