#pragma once
// Work in flight: what the program has begun that holds the user's data (a
// dictation between its stop and its stored entry, a write of the settings
// or of the consent, an import's copy, an improvement sample being encoded)
// and that an orderly end of the program waits for.
//
// The work takes a Hold when it begins and lets it go when it has done what
// must not be lost; the end waits, within a bound, until nothing is held,
// and learns what was still held when the bound passed, so that the log can
// say what the program left.
//
//   auto hold = utils::in_flight::hold("an import's copy");
//   ...                      // the file is copied and its entry stored
//   hold.release();          // or the hold's last copy goes
//
// A Hold is a shared handle: copies share one hold, which ends when the last
// copy goes or release() is called on any of them. Holds are process-wide
// and any thread may take, copy and drop them. Taking a hold never blocks
// and never fails; what it names is a short description for the log, never
// the user's text.

#include <memory>
#include <string>
#include <vector>

#include "utils/clock.hpp"

namespace velto::utils::in_flight {

class Hold {
 public:
  Hold() = default;  // holds nothing
  // Ends the hold now (for every copy); holding nothing is no error.
  void release();

 private:
  struct Token;
  friend Hold hold(std::string what);
  explicit Hold(std::shared_ptr<Token> t) : token_(std::move(t)) {}
  std::shared_ptr<Token> token_;
};

// Begins holding `what`.
Hold hold(std::string what);

// What is held now, oldest first (one description per hold).
std::vector<std::string> held();

// Waits (on `clock`) until nothing is held or `deadline` passes; what is
// still held then, oldest first (empty when everything was done).
std::vector<std::string> wait_until(Clock& clock, Clock::SteadyTime deadline);

}  // namespace velto::utils::in_flight
