/* What the guard of a tied child (guard.c) tells the program that started
 * it, over the report pipe: records of two ints, {kind, value}. A tool that
 * runs ends the records with TIE_TOOL_PID; the pipe reaches its end when
 * the start failed, or, after TIE_TOOL_PID, once the guard's pin is gone. */
#ifndef CORVASH_PLATFORM_TIE_REPORT_H
#define CORVASH_PLATFORM_TIE_REPORT_H

enum {
  /* value: the tool's pid, which is also its process group */
  TIE_TOOL_PID = 1,
  /* value: the errno of a start that failed */
  TIE_START_ERROR = 2,
  /* value: the errno of a parent-death signal that could not be set */
  TIE_PDEATH_REFUSED = 3,
  /* value: the errno of the guard's own start (fexecve) that failed; the
   * tool then runs without a guard */
  TIE_GUARD_REFUSED = 4,
};

/* Sent to the guard with sigqueue: the value is a signal for the tool's
 * group. A real-time signal, so that two in a row both arrive. */
#define TIE_FORWARD_SIGNAL (SIGRTMIN)

#endif
