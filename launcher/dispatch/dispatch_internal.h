// dispatch_internal.h: what the files of the dispatch share and nobody else needs.
#pragma once

#include <cstdint>
#include <string>

// ShowResourceMessage's flag for an error box; every message of the dispatch is one.
inline constexpr uint16_t kErrorMessageFlag = 1;

// How long the shell's 30-second poll tick really is: what SetTimer makes of it (on
// Linux a test's timer divisor shortens it).
uint32_t PollTickMilliseconds();

// One kind of cause the dispatch tells after a message box (the database that does not
// open, an agent that cannot be started): the cause told last is forgotten when another
// one takes its place or when it goes away, so that it is told again when it comes back,
// and only once while it stays.
class CauseFamily {
 public:
  // Tells text under the cause key (as an error), once while the key stays the cause.
  void Tell(const std::string& key, const std::string& text);
  // The cause went away.
  void Clear();

 private:
  std::string told_;
};
