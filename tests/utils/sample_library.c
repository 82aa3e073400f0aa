/*
 * Defines two of the header's three functions; velto_sample_absent stays undefined.
 */
#include "sample_library.h"

int velto_sample_add(int a, int b) { return a + b; }
const char* velto_sample_name(void) { return "sample"; }
