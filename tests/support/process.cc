/*
 * Starts test child processes with standard output and error sent to files, waits on them with
 * time limits, and adds small file and loopback-port helpers. Run and Child both go through Spawn,
 * which gives each child a process group of its own, so a kill aimed at the negative pid also
 * reaches descendants left in that group. Run blocks, then reads the files back from a throwaway
 * TempDir; Child keeps the pid and reaps it lazily in Running and Stop.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/eventually.h"

namespace vl::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so base then names the folder it created.
  std::string base = fs::temp_directory_path().string() + "/vornlink-test-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Everything the child needs is made before fork: the test process has
// other threads, and one of them may hold the allocator's or the
// environment's lock at the moment of the fork, which the child would then
// wait for forever. Between fork and exec the child only makes system calls.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& outPath,
            const std::string& errPath, const std::map<std::string, std::string>& env) {
  // Inherited entries whose name is also in env are dropped and the overrides appended, so each
  // name appears once: HOME=/root inherited with env {HOME: /tmp} yields only HOME=/tmp.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) envText.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of processes other threads spawn meanwhile; this
  // child gets its copies through dup2.
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When any open fails, fork is skipped, and -1 leads to the throw below after the descriptors
  // that did open are closed.
  pid_t pid = (out < 0 || err < 0 || in < 0) ? -1 : fork();
  if (pid != 0) {
    for (int fd : {out, err, in}) {
      if (fd >= 0) close(fd);
    }
    if (pid < 0) throw std::runtime_error("cannot start " + argv.front());
    return pid;
  }
  // Child.
  setpgid(0, 0);
  // dup2 clears close-on-exec on the copies.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  // A failed setup exits with 127, the same code as a failed exec, so Run reports 127 either way.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

}  // namespace

std::string ReadFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void WriteFileOrDie(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
  TempDir io;
  std::string outPath = io.File("out"), errPath = io.File("err");
  pid_t pid = Spawn(argv, cwd, outPath, errPath, env);
  RunResult r;
  int status = 0;
  // Eventually polls waitpid with WNOHANG until the child is reaped. On timeout the group is
  // killed, then the pid itself in case the child has not reached setpgid yet, and a blocking
  // waitpid reaps it.
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.timedOut = true;
  }
  // exitCode stays -1 after a timeout or a death by signal, where WIFEXITED is false.
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = ReadFileOr(outPath);
  r.err = ReadFileOr(errPath);
  return r;
}

RunResult RunVornlink(const std::vector<std::string>& args, const std::string& cwd,
                      std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{VORNLINK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, cwd, timeout);
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd,
             const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/vornlink-child-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  outPath_ = std::string(tmpl) + "/out";
  errPath_ = std::string(tmpl) + "/err";
  pid_ = Spawn(argv, cwd, outPath_, errPath_, env);
}

Child::~Child() {
  Stop();
  std::error_code ec;
  fs::remove_all(fs::path(outPath_).parent_path(), ec);
}

bool Child::Running() {
  // After reaping, waitpid is never called again: status_ holds the final status and the pid may
  // be reused.
  if (reaped_) return false;
  pid_t w = waitpid(pid_, &status_, WNOHANG);
  if (w == pid_) reaped_ = true;
  return !reaped_;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  // Stops early when the child has ended: its output is then complete.
  Eventually([&] { return Out().find(text) != std::string::npos || !Running(); }, timeout);
  // Checked again after the wait, so a child that ended without printing text answers false.
  return Out().find(text) != std::string::npos;
}

std::string Child::Out() const { return ReadFileOr(outPath_); }
std::string Child::Err() const { return ReadFileOr(errPath_); }

int Child::Stop() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (!Eventually([&] { return !Running(); }, std::chrono::seconds(3))) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  // A child ended by a signal answers -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int FreePort() {
  // Binding to port 0 lets the kernel choose an unused port, read back by getsockname; once the
  // socket closes, any process may take it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return Eventually([port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    return rc == 0;
  }, timeout);
}

}  // namespace vl::testing
