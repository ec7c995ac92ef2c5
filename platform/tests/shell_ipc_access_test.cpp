// Who may ask the command server, and what a method and path ask for.
#include <gtest/gtest.h>

#include "shell_ipc_server.hpp"

namespace platform::shell::ipc {
namespace {

// The host and origin cases below spell this port out, so they must change along with it.
constexpr int kPort = 4242;
const std::string kToken(64, 'a');

// Headers are passed as lists because a request can repeat them, and a repeated one must be
// refused rather than settled by picking the first or last.
TEST(IpcAccess, OnlyTheServersOwnHostAndOriginAreServed) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    List hosts;
    List origins;
    bool served;
  };
  const Case cases[] = {
      {"numeric host, no origin", {"127.0.0.1:4242"}, {}, true},
      {"localhost host", {"localhost:4242"}, {}, true},
      {"own origin", {"127.0.0.1:4242"}, {"http://127.0.0.1:4242"}, true},
      {"no host", {}, {}, false},
      {"host without port", {"127.0.0.1"}, {}, false},
      {"other port", {"127.0.0.1:1"}, {}, false},
      {"foreign host (rebinding)", {"evil.example:4242"}, {}, false},
      {"host twice", {"127.0.0.1:4242", "127.0.0.1:4242"}, {}, false},
      {"foreign origin", {"127.0.0.1:4242"}, {"http://evil.example"}, false},
      {"localhost origin", {"127.0.0.1:4242"}, {"http://localhost:4242"}, false},
      {"opaque origin", {"127.0.0.1:4242"}, {"null"}, false},
      {"origin twice", {"127.0.0.1:4242"}, {"http://127.0.0.1:4242", "http://127.0.0.1:4242"}, false},
      {"https origin", {"127.0.0.1:4242"}, {"https://127.0.0.1:4242"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_own_origin(c.hosts, c.origins, kPort), c.served) << c.what;
}

// The value must equal "Bearer " plus the token, compared in full and with case.
TEST(IpcAccess, TheTokenMustComeOnceAndWhole) {
  using List = std::vector<std::string>;
  const std::string bearer = "Bearer " + kToken;
  struct Case {
    const char* what;
    List values;
    bool served;
  };
  // The tail case adds one more "a" to a token of 64, so a comparison of the first 64 characters
  // alone would let it through; the cut case leaves 63 and catches a comparison that stops at the
  // shorter text.
  const Case cases[] = {
      {"the token", {bearer}, true},
      {"none", {}, false},
      {"twice", {bearer, bearer}, false},
      {"a tail", {bearer + "a"}, false},
      {"cut short", {bearer.substr(0, bearer.size() - 1)}, false},
      {"another token", {"Bearer " + std::string(64, 'b')}, false},
      {"another scheme", {"Basic " + kToken}, false},
      {"lower-case scheme", {"bearer " + kToken}, false},
      {"the scheme alone", {"Bearer "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_token(c.values, kToken), c.served) << c.what;
}

TEST(IpcAccess, MethodAndPathNameTheRoute) {
  struct Case {
    const char* method;
    const char* path;
    // No value means that the method and path name no route.
    std::optional<Target> target;
  };
  // A GET that fits no fixed route is taken as a file name without its leading slash, so GET
  // /ipc/get_state asks for a file and cannot run a command. A lone "/" becomes index.html. Names
  // after a prefix must not be empty, and a shortcut name must not contain a slash: "a/b" is
  // refused. The last field of a shortcut target is true for pressed and false for released.
  const Case cases[] = {
      {"POST", "/ipc/get_state", Target{Route::Command, "get_state"}},
      {"POST", "/ipc/", std::nullopt},
      {"GET", "/ipc/get_state", Target{Route::Asset, "ipc/get_state"}},
      {"GET", "/events", Target{Route::Events, ""}},
      {"POST", "/events", std::nullopt},
      {"GET", "/shell/window", Target{Route::Window, ""}},
      {"POST", "/shell/window-close", Target{Route::WindowClose, ""}},
      {"POST", "/shell/tray-click", Target{Route::TrayClick, ""}},
      {"POST", "/shell/tray-menu/quit", Target{Route::TrayMenu, "quit"}},
      {"POST", "/shell/tray-menu/", std::nullopt},
      {"POST", "/shell/shortcut/MediaPlayPause/pressed", Target{Route::Shortcut, "MediaPlayPause", true}},
      {"POST", "/shell/shortcut/MediaPlayPause/released", Target{Route::Shortcut, "MediaPlayPause", false}},
      {"POST", "/shell/shortcut/MediaPlayPause/held", std::nullopt},
      {"POST", "/shell/shortcut//pressed", std::nullopt},
      {"POST", "/shell/shortcut/a/b/pressed", std::nullopt},
      {"POST", "/shell/shortcut/MediaPlayPause", std::nullopt},
      {"GET", "/", Target{Route::Asset, "index.html"}},
      {"GET", "/app.js", Target{Route::Asset, "app.js"}},
      {"PUT", "/ipc/get_state", std::nullopt},
      {"DELETE", "/", std::nullopt},
  };
  // The whole target is compared, so a right route with a wrong name or key state fails too.
  for (const auto& c : cases) EXPECT_EQ(match(c.method, c.path), c.target) << c.method << " " << c.path;
}

}  // namespace
}  // namespace platform::shell::ipc
