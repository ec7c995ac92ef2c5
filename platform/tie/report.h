/* What the guard of a tied child (guard.c) tells the program that started
 * it, over the report pipe: records of two ints, {kind, value}. The pipe
 * reaches its end once the tool runs (or has failed to start). */
#ifndef CORVASH_PLATFORM_TIE_REPORT_H
#define CORVASH_PLATFORM_TIE_REPORT_H

enum {
  /* value: the tool's pid, which is also its process group */
  TIE_TOOL_PID = 1,
  /* value: the errno of a start that failed */
  TIE_START_ERROR = 2,
  /* value: the errno of a parent-death signal that could not be set */
  TIE_PDEATH_REFUSED = 3,
};

#endif
