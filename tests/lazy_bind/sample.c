/*
 * Counts calls and returns plain arithmetic on the arguments, so a caller can check both the
 * values and which copy of the library ran. Four of the functions bump the shared counter before
 * computing; lazy_sample_versioned leaves it alone, and the header's macro gives it an exported
 * name ending in _7.
 */
#include "sample.h"

#include <stdarg.h>

static int calls;

int lazy_sample_calls(void) { return __atomic_load_n(&calls, __ATOMIC_RELAXED); }

static void count_call(void) { __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED); }

long lazy_sample_add(long a, long b) {
  count_call();
  return a + b;
}

double lazy_sample_sum(int count, ...) {
  count_call();
  va_list args;
  va_start(args, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(args, double);
  va_end(args);
  return sum;
}

double lazy_sample_mix(double d0, double d1, double d2, double d3, double d4, double d5,
                       double d6, double d7, long i0, long i1, long i2, long i3, long i4,
                       long i5) {
  count_call();
  /* Distinct weights expose swapped arguments: d0=1, d1=2 gives 5, the reverse 4. */
  return d0 * 1 + d1 * 2 + d2 * 3 + d3 * 4 + d4 * 5 + d5 * 6 + d6 * 7 + d7 * 8 +
         (double)(i0 * 10 + i1 * 20 + i2 * 30 + i3 * 40 + i4 * 50 + i5 * 60);
}

LazySamplePair lazy_sample_pair(double value, long count) {
  count_call();
  LazySamplePair pair = {value * 2, count + 1};
  return pair;
}

long lazy_sample_versioned(long value) { return value * 7; }
