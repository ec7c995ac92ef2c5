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
 * The guard stays out of the group, so that a signal the program sends the
 * group (a cancellation) reaches the tool and what it started, and the guard
 * lives on to report how the tool ended.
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
  /* Wakes the guard, which then finds its parent gone. */
  if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) report(TIE_PDEATH_REFUSED, errno);
  if (getppid() != (pid_t)program) return 127; /* the program died before prctl */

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
    report(TIE_START_ERROR, errno);
    _exit(127);
  }
  /* Both sides set the group, so it exists whichever runs first. */
  setpgid(tool, tool);
  report(TIE_TOOL_PID, (int)tool);
  close(report_fd);
  /* Copies of the tool's pipes here would hide their end from the program. */
  for (int i = 0; i < 3; ++i) close(i);

  for (;;) {
    /* The tool is not reaped yet, so its pid and its group's number are
     * still its own. */
    if (getppid() != (pid_t)program) {
      kill(-tool, SIGKILL);
      kill(tool, SIGKILL);
      _exit(128 + SIGKILL);
    }
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)tool, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == tool) break;
    /* A signal that came since the checks above is pending, so this returns. */
    if (sigwaitinfo(&wake, NULL) == SIGTERM) {
      /* The program ends the tool through the guard, also one that left
       * its group. */
      kill(-tool, SIGKILL);
      kill(tool, SIGKILL);
    }
  }
  /* The tool's zombie still holds the group's number. */
  kill(-tool, SIGKILL);
  int status = 0;
  while (waitpid(tool, &status, 0) < 0 && errno == EINTR) {
  }
  end_like(status);
  return 127;
}
