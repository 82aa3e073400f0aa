#include "lib/app.hpp"

int main(int argc, char** argv) { return velto::app::process_entry(argc, argv); }
