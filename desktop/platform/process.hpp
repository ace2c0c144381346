#pragma once
// Starting the desktop's helper programs: the browser installer, whose output we read, and
// the application's own installer, which must outlive us.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::desktop::platform {

// Variables set in a child's environment on top of (replacing) the process's own.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// A started program (its path, not searched for) whose standard output and error are
// joined into one pipe that this object reads. Its standard input is the null device; on Windows it
// gets no console window. Destroying the object closes the pipe and waits for the program to end.
class OutputChild {
 public:
  // OSError (brimlet::Error) when the program cannot be started.
  OutputChild(const std::filesystem::path& program, const std::vector<std::string>& args,
              const EnvOverrides& env = {});
  OutputChild(OutputChild&& other) noexcept;
  OutputChild& operator=(OutputChild&&) = delete;
  OutputChild(const OutputChild&) = delete;
  OutputChild& operator=(const OutputChild&) = delete;
  ~OutputChild();

  // Up to `size` bytes of output, blocking until some arrive; 0 at the end of the output.
  // OSError when reading fails.
  std::size_t read(char* buffer, std::size_t size);

  // Waits for the program to end: its exit status (on POSIX 128 + the signal number when a
  // signal ended it). Waiting twice answers the same status.
  int wait();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// Starts a program that outlives this process: a new process group (session), no
// inherited handles or descriptors, standard input, output and error on the null device.
// OSError when it cannot be started (a missing or non-executable program included).
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace brimlet::desktop::platform
