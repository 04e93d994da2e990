#pragma once

// Tests that take every descriptor of their process cannot run under UndefinedBehaviorSanitizer:
// to check a dynamic type it has not seen lately it makes a pipe (to probe the vtable's memory)
// and reads its suppressions file on its first report; with no descriptor left both fail and it
// reports an "invalid vptr" that is not there ("memory cannot be printed") wherever the program
// then calls a virtual function. The plain tree runs them.
#if defined(__SANITIZE_ADDRESS__)
#define PRATOVIA_SEM_DESCRITORES_NO_SANITIZADOR() \
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own; run in the plain tree"
#else
#define PRATOVIA_SEM_DESCRITORES_NO_SANITIZADOR() \
  do {                                            \
  } while (0)
#endif
