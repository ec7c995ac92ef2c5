// Event streams: each reader is one subscriber of the shell's events; its
// connection is suspended while it has nothing to send and woken by the
// next event, the end of the program or the guard (a hang-up, a heartbeat).
#include <cstring>

#include "shell_ipc_server.hpp"

namespace platform::shell {

namespace {

struct StreamRef {
  std::shared_ptr<IpcServer::Impl> server;
  std::shared_ptr<ipc::Stream> stream;
};

ssize_t read_stream_cb(void* cls, uint64_t, char* buf, size_t max) {
  auto& ref = *static_cast<StreamRef*>(cls);
  return ref.server->read_stream(*ref.stream, buf, max);
}

void free_stream_cb(void* cls) {
  auto* ref = static_cast<StreamRef*>(cls);
  ref->server->end_stream(*ref->stream);
  delete ref;
}

}  // namespace

MHD_Result IpcServer::Impl::open_stream(MHD_Connection* c) {
  auto* peer = peer_of(c);
  {
    std::lock_guard lock(mutex);
    if (stopping) return ipc::queue(c, ipc::quitting_answer());
    if (streams >= limits.max_event_streams) {
      return ipc::queue(c, ipc::text_answer(503, fmt::format("too many event streams are open (at most {})",
                                                             limits.max_event_streams)));
    }
    ++streams;
  }
  auto stream = std::make_shared<ipc::Stream>();
  stream->connection = c;
  stream->peer_id = peer ? peer->id : 0;
  stream->last_write = ipc::Clock::now();
  stream->subscriber = core->subscribe();
  {
    std::lock_guard lock(stream->subscriber->mutex);
    stream->subscriber->on_ready = [weak = weak_from_this(), stream = std::weak_ptr(stream)] {
      auto self = weak.lock();
      auto s = stream.lock();
      if (self && s) self->wake_stream(*s);
    };
  }
  {
    std::lock_guard lock(mutex);
    if (peer) peer->stream = stream;
    // The guard watches the new reader for a hang-up.
    wake_guard_locked(ipc::Clock::now());
  }
  auto* ref = new StreamRef{shared_from_this(), stream};
  auto* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &read_stream_cb, ref, &free_stream_cb);
  if (!response) {
    free_stream_cb(ref);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  const auto queued = MHD_queue_response(c, 200, response);
  MHD_destroy_response(response);
  return queued;
}

ssize_t IpcServer::Impl::read_stream(ipc::Stream& stream, char* buf, size_t max) {
  if (stream.out.empty()) {
    auto& subscriber = *stream.subscriber;
    // The subscriber's lock, then ours (lock_order.hpp): an arriving event
    // wakes the stream under the subscriber's lock, so none is missed
    // between looking at its lines and suspending.
    std::lock_guard sub_lock(subscriber.mutex);
    std::lock_guard lock(mutex);
    if (stream.hung_up || subscriber.overflowed) return MHD_CONTENT_READER_END_WITH_ERROR;
    const auto now = ipc::Clock::now();
    if (!subscriber.lines.empty()) {
      for (auto& line : subscriber.lines) stream.out += line;
      subscriber.lines.clear();
      subscriber.queued_bytes = 0;
    } else if (subscriber.closed) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    } else if (now - stream.last_write >= limits.heartbeat) {
      // A comment line: it finds a reader that has gone away.
      stream.out = ":\n\n";
    } else {
      stream.suspended = true;
      MHD_suspend_connection(stream.connection);
      return 0;
    }
    stream.last_write = now;
  }
  const auto size = std::min(max, stream.out.size());
  std::memcpy(buf, stream.out.data(), size);
  stream.out.erase(0, size);
  return static_cast<ssize_t>(size);
}

void IpcServer::Impl::wake_stream(ipc::Stream& stream) {
  std::lock_guard lock(mutex);
  wake_stream_locked(stream);
}

void IpcServer::Impl::wake_stream_locked(ipc::Stream& stream) {
  if (!stream.suspended) return;
  stream.suspended = false;
  MHD_resume_connection(stream.connection);
}

void IpcServer::Impl::end_stream(ipc::Stream& stream) {
  {
    std::lock_guard lock(stream.subscriber->mutex);
    stream.subscriber->on_ready = nullptr;
  }
  core->unsubscribe(stream.subscriber);
  std::lock_guard lock(mutex);
  if (auto found = peers.find(stream.peer_id); found != peers.end()) found->second->stream.reset();
  --streams;
  changed.notify_all();
}

}  // namespace platform::shell
