/* A small library of our own, opened by the shared-library tests. */
#ifndef VELTO_SAMPLE_LIBRARY_H
#define VELTO_SAMPLE_LIBRARY_H
#ifdef __cplusplus
extern "C" {
#endif
int velto_sample_add(int a, int b);
const char* velto_sample_name(void);
/* Declared but not defined by the library. */
int velto_sample_absent(void);
#ifdef __cplusplus
}
#endif
#endif
