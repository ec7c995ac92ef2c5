#pragma once
// Panics: a bug or an unrecoverable start-up failure. `panic` throws `Panic`;
// whatever catches it at a thread's edge reports it through the panic hook,
// which the application wraps to append to crash.log.
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace base {

struct PanicLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};

struct PanicInfo {
  // Absent for a panic whose payload is not text.
  std::optional<std::string> message;
  PanicLocation location;
  std::string thread_name;
};

class Panic : public std::exception {
 public:
  Panic(std::optional<std::string> message, std::source_location where);
  const char* what() const noexcept override;
  const std::optional<std::string>& message() const { return message_; }
  const PanicLocation& location() const { return location_; }

 private:
  std::optional<std::string> message_;
  PanicLocation location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());
// A panic that carries no text (reported in the one-line form).
[[noreturn]] void panic_without_message(std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in force; the default prints the thread name, location and message
// to stderr.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Reports through the current hook.
void report_panic(const PanicInfo& info);

// Builds the info of an exception caught at a thread's edge.
PanicInfo panic_info_from(std::exception_ptr error);

// Reports the current exception through the hook (inside a catch block).
void report_current_exception();

// Records anything that escapes a thread without our helper (std::terminate).
void install_terminate_handler();

}  // namespace base
