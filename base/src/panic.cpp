/*
 * Throws failures as exceptions that carry a place and an optional message, and reports them
 * through one hook shared by the process. Throwing reports nothing by itself: a caught exception
 * is first turned into a PanicInfo, which is then passed to the hook. The terminate handler takes
 * the same path for an exception that was not caught.
 */
#include "base/panic.hpp"

#include <cstdio>
#include <mutex>

#include "base/thread.hpp"

namespace base {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// A panic without a message is its location alone, as crash.log has it.
void default_hook(const PanicInfo& info) {
  std::string text = "thread '" + info.thread_name + "' panicked at " + info.location.file + ":" +
                     std::to_string(info.location.line) + ":" + std::to_string(info.location.column);
  if (info.message) text += ":\n" + *info.message;
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHook& hook() {
  static PanicHook h = default_hook;
  return h;
}

PanicLocation location_of(std::source_location where) {
  return {where.file_name(), static_cast<unsigned>(where.line()),
          static_cast<unsigned>(where.column())};
}

}  // namespace

Panic::Panic(std::optional<std::string> message, std::source_location where)
    : message_(std::move(message)), location_(location_of(where)) {}

const char* Panic::what() const noexcept { return message_ ? message_->c_str() : "panic"; }

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

void panic_without_message(std::source_location where) { throw Panic(std::nullopt, where); }

// Returns a copy; the current hook stays installed.
PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  return hook();
}

void set_panic_hook(PanicHook h) {
  std::lock_guard lock(hook_mutex());
  // An empty function restores the default, so report_panic() has something to call.
  hook() = h ? std::move(h) : PanicHook(default_hook);
}

void report_panic(const PanicInfo& info) {
  // The lock is released before the hook runs, so a hook may itself replace the hook without
  // deadlocking.
  PanicHook h = take_panic_hook();
  h(info);
}

PanicInfo panic_info_from(std::exception_ptr error) {
  PanicInfo info;
  info.thread_name = current_thread_name();
  try {
    // Rethrowing is how the type behind the pointer is found. The pointer must not be null.
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.message();
    info.location = p.location();
  } catch (const std::exception& e) {
    info.message = e.what();
    info.location = {"<unknown>", 0, 0};
  } catch (...) {
    info.location = {"<unknown>", 0, 0};
  }
  return info;
}

void report_current_exception() { report_panic(panic_info_from(std::current_exception())); }

void install_terminate_handler() {
  // The static initializer runs once, so a second call cannot record this handler as its own
  // predecessor. The abort covers a previous handler that returns.
  static std::terminate_handler previous = std::set_terminate([] {
    if (auto error = std::current_exception()) report_panic(panic_info_from(error));
    if (previous) previous();
    std::abort();
  });
}

}  // namespace base
