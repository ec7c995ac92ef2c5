// Requests whose answer another thread gives: the connection is set aside
// (suspended) until the answer comes, or answered at once when it came first.
#include "shell_ipc_server.hpp"

namespace platform::shell {

std::shared_ptr<ipc::Pending> IpcServer::Impl::start_pending(MHD_Connection* c, ipc::Exchange& exchange) {
  exchange.pending = std::make_shared<ipc::Pending>();
  exchange.pending->connection = c;
  std::lock_guard lock(mutex);
  ++unanswered;
  return exchange.pending;
}

// Answers now when the answer is already there, else suspends the
// connection until give() resumes it.
MHD_Result IpcServer::Impl::wait_for(MHD_Connection* c, ipc::Exchange& exchange) {
  std::unique_lock lock(mutex);
  auto& pending = *exchange.pending;
  if (!pending.answer && !stopping) {
    pending.suspended = true;
    suspended.insert(exchange.pending);
    MHD_suspend_connection(c);
    return MHD_YES;
  }
  auto answer = pending.answer ? std::move(*pending.answer) : ipc::quitting_answer();
  lock.unlock();
  return ipc::queue(c, std::move(answer));
}

// The resumed connection's request comes back here.
MHD_Result IpcServer::Impl::answer_pending(MHD_Connection* c, ipc::Exchange& exchange) {
  std::unique_lock lock(mutex);
  auto answer = exchange.pending->answer ? std::move(*exchange.pending->answer) : ipc::quitting_answer();
  lock.unlock();
  return ipc::queue(c, std::move(answer));
}

bool IpcServer::Impl::quitting() {
  std::lock_guard lock(mutex);
  return stopping;
}

void IpcServer::Impl::give(const std::shared_ptr<ipc::Pending>& pending, ipc::Answer answer) {
  std::lock_guard lock(mutex);
  if (pending->answer) return;
  pending->answer = std::move(answer);
  if (pending->suspended) {
    pending->suspended = false;
    suspended.erase(pending);
    MHD_resume_connection(pending->connection);
    changed.notify_all();
  }
}

void IpcServer::Impl::request_done(const ipc::Exchange& exchange) {
  if (!exchange.pending) return;
  std::lock_guard lock(mutex);
  --unanswered;
  changed.notify_all();
}

void IpcServer::Impl::answer_all_quitting() {
  std::lock_guard lock(mutex);
  for (const auto& pending : suspended) {
    pending->suspended = false;
    if (!pending->answer) pending->answer = ipc::quitting_answer();
    MHD_resume_connection(pending->connection);
  }
  suspended.clear();
}

}  // namespace platform::shell
