#pragma once
// Test support: a child process with its stdout on a pipe, killed (by its own pid) if
// still running when this object goes away. POSIX only.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace networking::testing {

class Subprocess {
  public:
    // Starts `argv` with `extra_env` added to (or replacing in) this process's environment.
    Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
               std::string working_dir = {});
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Next line of stdout, or nothing at EOF or when the timeout passes.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Exit status, or nothing if it has not exited within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace networking::testing
