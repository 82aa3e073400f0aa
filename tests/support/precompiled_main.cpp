// The target that compiles the test programs' shared precompiled header
// (tests/support/precompiled.hpp); it runs no test.
int velto_test_pch_anchor() { return 0; }
