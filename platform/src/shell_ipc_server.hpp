#pragma once
// The inside of the loopback command server, shared by its parts:
//   shell_ipc.cpp          start, the end of the program (quit), ipc.json
//   shell_ipc_access.cpp   connections, who may ask, and what they ask for
//   shell_ipc_replies.cpp  requests answered later from another thread
//   shell_ipc_streams.cpp  event streams
//   shell_ipc_guard.cpp    deadlines, hang-ups and heartbeats, on a thread of its own
//
// Threads: libmicrohttpd's event loop runs every callback; the guard thread
// watches the clock and the sockets; any thread may give a reply or emit an
// event. All server state below is guarded by `mutex` (rank Server, see
// lock_order.hpp) unless a field says otherwise.
#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "lock_order.hpp"
#include "shell_core.hpp"
#include "shell_ipc.hpp"

namespace platform::shell {

namespace ipc {

using Clock = std::chrono::steady_clock;

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};

  Answer(unsigned s, std::string b) : status(s), body(std::move(b)) {}
};

Answer text_answer(unsigned status, const std::string& text);
Answer quitting_answer();
// Sends the answer; the response takes its body over.
MHD_Result queue(MHD_Connection* connection, Answer answer);

// ---- who may ask, and what they ask for (shell_ipc_access.cpp) ----

// The server's own origin and host only: a web page elsewhere (DNS
// rebinding, a cross-site form) must not reach the command channel. Each
// list holds every value the request carried for that header.
bool from_own_origin(const std::vector<std::string>& hosts, const std::vector<std::string>& origins, int port);
// Exactly one "Authorization: Bearer <token>", compared in constant time.
bool holds_token(const std::vector<std::string>& authorizations, std::string_view token);

enum class Route { Command, Events, Window, WindowClose, TrayClick, TrayMenu, Shortcut, Asset };

struct Target {
  Route route;
  std::string name;  // command, menu id, key or asset path
  bool pressed = false;

  bool operator==(const Target&) const = default;
};

// What the method and path ask for; none for nothing we serve.
std::optional<Target> match(std::string_view method, std::string_view path);

// ---- the records of one server ----

struct Stream;

// One TCP connection, from its opening to its close. `id`, `connection`,
// and `fd` never change after the opening.
struct Peer {
  std::uint64_t id = 0;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  // Set while it waits for a request's headers: since its opening, or since
  // the end of its previous request.
  std::optional<Clock::time_point> waiting_since;
  // The guard found bytes of it that the event loop had not read yet (maybe
  // a whole request) and leaves it until then.
  std::optional<Clock::time_point> look_again_at;
  // The server has shut it down; the event loop closes it.
  bool cut = false;
  std::shared_ptr<Stream> stream;
};

using Peers = std::unordered_map<std::uint64_t, Peer*>;

// ---- the guard's choices (shell_ipc_guard.cpp) ----

// From half the slots on, headers get the short deadline.
bool crowded(std::size_t open, const IpcLimits& limits);
// Waits for a request's headers: a connection that may be closed for being
// slow. A request being read or answered, or an event stream, never is.
bool in_headers(const Peer& peer);
// When the guard closes `peer` if it is still in its headers.
Clock::time_point headers_due(const Peer& peer, bool crowded, const IpcLimits& limits);
// In its headers past their deadline at `now`.
bool overdue(const Peer& peer, Clock::time_point now, bool crowded, const IpcLimits& limits);
// The connection a full server closes to take `newest`: the one in its
// headers that has waited longest, not `newest` (it has had no time to
// send) nor one with bytes the event loop has yet to read.
Peer* longest_waiting(const Peers& peers, std::uint64_t newest, const std::function<bool(const Peer&)>& unread);

// An answer that another thread gives while the connection is suspended.
struct Pending {
  MHD_Connection* connection = nullptr;
  bool suspended = false;
  std::optional<Answer> answer;
};

// One subscriber's event stream.
struct Stream {
  std::shared_ptr<detail::Subscriber> subscriber;
  MHD_Connection* connection = nullptr;
  std::uint64_t peer_id = 0;
  bool suspended = false;
  bool hung_up = false;
  Clock::time_point last_write;
  std::string out;  // the event loop's alone
};

// One request: libmicrohttpd's per-request pointer, the event loop's alone.
struct Exchange {
  Target target;
  std::string body;
  bool raw = false;
  bool too_large = false;
  std::shared_ptr<Pending> pending;
};

using ServerMutex = detail::RankedMutex<detail::LockRank::Server>;

}  // namespace ipc

struct IpcServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<detail::Core> core;
  IpcLimits limits;
  IpcEndpoint endpoint;
  std::filesystem::path file;
  MHD_Daemon* daemon = nullptr;
  std::atomic<bool> started{false};

  ipc::ServerMutex mutex;
  std::condition_variable_any changed;  // unanswered and streams fall

  // connections
  std::uint64_t next_peer = 1;
  ipc::Peers peers;
  // replies
  std::unordered_set<std::shared_ptr<ipc::Pending>> suspended;
  std::size_t unanswered = 0;  // answered from another thread, not yet gone out
  // streams
  std::size_t streams = 0;
  // the end
  bool stopping = false;
  bool stopped = false;
  // the guard
  int wake_fd = -1;
  base::Thread guard;
  bool guard_stop = false;
  ipc::Clock::time_point guard_due = ipc::Clock::time_point::max();

  ~Impl();

  // ---- libmicrohttpd's callbacks, all on its event loop ----
  static MHD_Result on_request_cb(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char* upload, size_t* upload_size, void** req_cls);
  static void on_completed_cb(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode);
  static void on_connection_cb(void* cls, MHD_Connection* c, void** socket_context,
                               MHD_ConnectionNotificationCode code);
  static void log_cb(void* cls, const char* format, va_list args);

  // ---- connections and requests (shell_ipc_access.cpp) ----
  ipc::Peer* peer_of(MHD_Connection* c);
  void opened(MHD_Connection* c, void** socket_context);
  void closed(void** socket_context);
  void waits_for_request(MHD_Connection* c);
  MHD_Result on_request(MHD_Connection* c, const char* url, const char* method, const char* upload,
                        size_t* upload_size, void** req_cls);
  ipc::Answer too_large() const;
  MHD_Result serve(MHD_Connection* c, ipc::Exchange& exchange);
  static ipc::Answer shell_event(detail::Core& core, const ipc::Target& target, const std::string& body);
  MHD_Result serve_asset(MHD_Connection* c, const std::string& path);

  // ---- answers from other threads (shell_ipc_replies.cpp) ----
  std::shared_ptr<ipc::Pending> start_pending(MHD_Connection* c, ipc::Exchange& exchange);
  MHD_Result wait_for(MHD_Connection* c, ipc::Exchange& exchange);
  MHD_Result answer_pending(MHD_Connection* c, ipc::Exchange& exchange);
  void give(const std::shared_ptr<ipc::Pending>& pending, ipc::Answer answer);
  void request_done(const ipc::Exchange& exchange);
  void answer_all_quitting();
  bool quitting();

  // ---- event streams (shell_ipc_streams.cpp) ----
  MHD_Result open_stream(MHD_Connection* c);
  ssize_t read_stream(ipc::Stream& stream, char* buf, size_t max);
  void wake_stream(ipc::Stream& stream);
  void wake_stream_locked(ipc::Stream& stream);
  void end_stream(ipc::Stream& stream);

  // ---- the guard thread (shell_ipc_guard.cpp) ----
  bool crowded_locked() const;
  void cut_locked(ipc::Peer& peer);
  void make_room_locked(std::uint64_t newest);
  void wake_guard_locked(ipc::Clock::time_point due);
  void guard_loop();
  void stop_guard();

  // ---- the end (shell_ipc.cpp) ----
  void remove_file();
  void stop();
};

}  // namespace platform::shell
