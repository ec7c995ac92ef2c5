/* The guard between the program and a tied tool.
 *
 * The kernel's parent-death signal reaches only a direct child, so what a
 * tool starts itself (yt-dlp's ffmpeg) would outlive a program that was
 * killed. The guard is that direct child: it starts the tool as the leader
 * of a new process group and waits.
 * - When the program dies, however it dies, the guard kills the tool's whole
 *   group.
 * - When the tool ends, the guard kills what the tool left in its group,
 *   reaps it and ends the way the tool ended, so that the program reads the
 *   tool's exit status as its child's, and finds the tool gone once it has
 *   reaped the guard.
 * - Sent SIGTERM, it kills the tool and its group.
 * - Sent TIE_FORWARD_SIGNAL by the program, it sends the signal that the
 *   queued value names to the tool's group (a cancellation).
 * The program does not signal the tool's group itself: the guard reaps the
 * tool, so by the time the program looks the group's number may belong to
 * someone else. The guard stays out of the group and lives on to report how
 * the tool ended. A pin process in the group (run_pin) keeps the group's
 * number taken when the guard itself is killed, so that the program can
 * still end what the tool started.
 *
 *   guard <report fd> <program pid> <tool path> <argv[0]> [args...]
 *
 * It runs as its own small program (not a fork of the program's image), so
 * that a guard beside a long-lived server holds no copy of the program's
 * memory. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

extern char** environ;

static int report_fd = -1;

static void report(int kind, int value) {
  int record[2] = {kind, value};
  ssize_t ignored = write(report_fd, record, sizeof record);
  (void)ignored;
}

static int parse_number(const char* text, long* out) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) return 0;
  *out = value;
  return 1;
}

/* Ends this process as the tool ended: with its exit code, or by the signal
 * that ended it (without a core file of the guard's own). */
static void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    kill(getpid(), sig);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

/* The pin: a member of the tool's group that outlives a killed guard, so
 * that the group's number stays the tool's until the program has ended the
 * group. It holds the report pipe open while it lives (the program reads its
 * end as "the pin is there") and ends when the program closes its end. Only
 * SIGKILL, the group's end, stops it earlier. */
static void run_pin(pid_t tool) {
  setpgid(0, tool);
  for (int i = 0; i < 3; ++i) close(i);
  struct pollfd reader_gone = {report_fd, 0, 0};
  while (poll(&reader_gone, 1, -1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

static void kill_tool(pid_t tool) {
  kill(-tool, SIGKILL);
  kill(tool, SIGKILL);
}

int main(int argc, char** argv) {
  long fd = -1, program = 0;
  if (argc < 5 || !parse_number(argv[1], &fd) || !parse_number(argv[2], &program)) return 127;
  report_fd = (int)fd;

  /* Every signal is blocked; the guard takes those it waits for with
   * sigwaitinfo, and only SIGKILL ends it unasked. */
  sigset_t all, none, wake;
  sigfillset(&all);
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &all, NULL);
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGHUP);
  sigaddset(&wake, SIGTERM);
  sigaddset(&wake, TIE_FORWARD_SIGNAL);
  /* Wakes the guard, which then finds its parent gone. */
  if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) report(TIE_PDEATH_REFUSED, errno);
  if (getppid() != (pid_t)program) return 127; /* the program died before prctl */

  /* Tells a failed exec from a running tool: the tool's end closes on exec. */
  int exec_check[2];
  if (pipe2(exec_check, O_CLOEXEC) != 0) {
    report(TIE_START_ERROR, errno);
    return 127;
  }
  const pid_t guard = getpid();
  const pid_t tool = fork();
  if (tool < 0) {
    report(TIE_START_ERROR, errno);
    return 127;
  }
  if (tool == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) _exit(127);
    fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execve(argv[3], argv + 4, environ);
    int error = errno;
    ssize_t ignored = write(exec_check[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  /* Both sides set the group, so it exists whichever runs first. */
  setpgid(tool, tool);
  close(exec_check[1]);
  int exec_error = 0;
  ssize_t got;
  while ((got = read(exec_check[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(exec_check[0]);
  if (got > 0) {
    report(TIE_START_ERROR, exec_error);
    int ignored;
    waitpid(tool, &ignored, 0);
    return 127;
  }
  /* The tool is not reaped until the pin is gone, so the pin joins a group
   * that is still the tool's. */
  const pid_t pin = fork();
  if (pin == 0) run_pin(tool);
  if (pin < 0) {
    const int error = errno;
    kill_tool(tool);
    report(TIE_START_ERROR, error);
    int ignored;
    waitpid(tool, &ignored, 0);
    return 127;
  }
  setpgid(pin, tool);
  report(TIE_TOOL_PID, (int)tool);
  close(report_fd);
  /* Copies of the tool's pipes here would hide their end from the program. */
  for (int i = 0; i < 3; ++i) close(i);

  for (;;) {
    /* The tool is not reaped yet, so its pid and its group's number are
     * still its own. */
    if (getppid() != (pid_t)program) {
      kill_tool(tool);
      _exit(128 + SIGKILL);
    }
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)tool, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == tool) break;
    /* A signal that came since the checks above is pending, so this returns. */
    memset(&info, 0, sizeof info);
    const int sig = sigwaitinfo(&wake, &info);
    if (sig == SIGTERM) {
      /* The program ends the tool through the guard, also one that left
       * its group. */
      kill_tool(tool);
    } else if (sig == TIE_FORWARD_SIGNAL && info.si_code == SI_QUEUE && info.si_pid == (pid_t)program) {
      /* A signal the program sends the tool's group; the pin, which blocks
       * every signal, outlives all but SIGKILL. */
      const int forwarded = info.si_value.sival_int;
      if (forwarded > 0 && forwarded < NSIG) kill(-tool, forwarded);
    }
  }
  /* The tool's zombie still holds the group's number. */
  kill(-tool, SIGKILL);
  int status = 0;
  while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
  }
  /* The pin ended with the group; once it is reaped the report pipe has no
   * writer left, which tells the program that this guard ended on its own. */
  int pin_status;
  while (waitpid(pin, &pin_status, 0) < 0 && errno == EINTR) {
  }
  end_like(status);
  return 127;
}
