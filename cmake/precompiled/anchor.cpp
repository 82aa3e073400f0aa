// The source of the target that compiles the test programs' shared
// precompiled header (tests.hpp); nothing calls it.
int velto_precompiled_anchor() { return 0; }
