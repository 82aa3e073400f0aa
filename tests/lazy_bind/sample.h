// A small library for the lazy binding tests: functions whose arguments use
// every argument register (integers, doubles, a variadic list of doubles) and
// a struct returned in registers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double value;
  long count;
} LazySamplePair;

// The library's own count of calls, to show which instance was called.
int lazy_sample_calls(void);
long lazy_sample_add(long a, long b);
// The sum of `count` doubles passed through `...`.
double lazy_sample_sum(int count, ...);
// A weighted sum mixing every integer and vector argument register.
double lazy_sample_mix(double d0, double d1, double d2, double d3, double d4, double d5,
                       double d6, double d7, long i0, long i1, long i2, long i3, long i4,
                       long i5);
// Returned in xmm0 and rax.
LazySamplePair lazy_sample_pair(double value, long count);

// Renamed with the library's version, the way ICU's headers rename each of
// its functions (u_strToLower is u_strToLower_72).
#define lazy_sample_versioned lazy_sample_versioned_7
long lazy_sample_versioned(long value);

// Declared but not defined by the library, for the missing symbol case.
int lazy_sample_absent(void);
// Defined by no library at all, for the missing library case.
int lazy_nowhere_call(void);

#ifdef __cplusplus
}
#endif
