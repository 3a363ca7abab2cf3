// Test helpers: private temporary folders and child processes (the real
// vornlink binary, slapd, the stand-in cloud).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vl::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) in `cwd` and waits for it, at
// most `timeout`; a child still running then is killed.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::map<std::string, std::string>& env = {});

// Runs the vornlink binary with `args` in `cwd`.
// Arguments with an invalid listen address ("-port 9", no colon): start-up
// runs to its end, saving its files, and exits 1 at the listener, which
// lets a test inspect those files.
inline const std::vector<std::string> kNoListen = {"-port", "9"};

RunResult RunVornlink(const std::vector<std::string>& args, const std::string& cwd,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child process running in the background, with its output collected into
// files; killed (SIGTERM, then SIGKILL) on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits until the collected standard output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  // Sends SIGTERM (then SIGKILL after a grace period) and answers the exit code.
  int Stop();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

std::string ReadFileOr(const std::string& path, const std::string& fallback = "");
void WriteFileOrDie(const std::string& path, const std::string& text);
// The permission bits of `path` (0777 mask); 0 when it cannot be read.
mode_t ModeOf(const std::string& path);
// Whether `path` names anything, a dangling link included.
bool PathExists(const std::string& path);

}  // namespace vl::testing
