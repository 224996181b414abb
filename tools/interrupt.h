// What a command leaves when Ctrl-C or a kill (SIGINT, SIGTERM, SIGHUP) stops it: nothing of its
// own. A command registers each temporary it makes (a work file beside an output, a work folder,
// a device folder it is making) and drops it once the temporary is renamed into place or gone;
// on such a signal the handler removes what is still registered by this process, and the process
// then ends by the signal as it would have. A `tesk boot` registers nothing: stopped, it leaves
// the device as a power cut would.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tesk {

// Installs the handler; once, at the start of the program.
void RemoveTemporariesOnSignal();

// A registered temporary, removed (a folder with all it holds) on a signal until dropped.
class Temporary {
 public:
  Temporary() = default;
  explicit Temporary(const std::filesystem::path& path);
  Temporary(Temporary&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  Temporary& operator=(Temporary&& other) noexcept;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { Drop(); }
  // No longer removed on a signal: renamed into place, removed, or to be kept.
  void Drop();

 private:
  int slot_ = -1;
};

// Child processes to end first when a signal stops this one, so that none writes into a
// temporary while it is removed.
void AddChild(pid_t pid);
void RemoveChild(pid_t pid);

// Signals held back while a few steps must not be torn apart (setting an old package aside and
// putting the new one in its place); one that came meanwhile acts when the object goes.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

}  // namespace tesk
