// The source of the targets that compile the shared precompiled headers
// (tests.hpp, program.hpp); nothing calls it.
int velto_precompiled_anchor() { return 0; }
