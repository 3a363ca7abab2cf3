#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/dirs.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "log/rotating_writer.h"

namespace vl {
namespace {

// Process-wide logging state. Never destroyed, so a line logged while the
// process exits still finds it.
struct LogState {
  // Read by every line, so an atomic rather than a lock all writers share.
  std::atomic<LogLevel> level{kInfo};

  Mutex writerMu;  // writer is swapped whole; writes happen outside the lock
  std::shared_ptr<RotatingWriter> writer GUARDED_BY(writerMu);
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

// The source tree's root as this file was compiled, e.g. "/work/main/".
// Call sites are printed relative to it ("src/sync/engine.cc:42"), or in
// full when a file lies elsewhere.
std::string_view sourceRoot() {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "src/log/log.cc";
  if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail) {
    return self.substr(0, self.size() - tail.size());
  }
  return {};
}

// The source tree's root as an absolute path ("" when the build did not
// say): a file compiled inside a unity batch names itself by it.
std::string_view absoluteSourceRoot() {
#ifdef VORNLINK_SOURCE_ROOT
  return VORNLINK_SOURCE_ROOT;
#else
  return {};
#endif
}

std::string callSite(const SourceSite& site) {
  std::string_view file = site.file_name() ? site.file_name() : "";
  if (file.empty()) return "???:0: ";
  for (std::string_view root : {sourceRoot(), absoluteSourceRoot()}) {
    if (!root.empty() && file.starts_with(root)) {
      file.remove_prefix(root.size());
      break;
    }
  }
  std::string out(file);
  out += ':';
  out += std::to_string(site.line());
  out += ": ";
  return out;
}

// Appends "2006-01-02T15:04:05Z". Calendar arithmetic rather than gmtime_r,
// which takes glibc's time zone lock on every call; the text is kept per
// thread for the second it names, since most lines share their second.
void appendUtcStamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  thread_local int64_t cachedSecond = std::numeric_limits<int64_t>::min();
  thread_local char cached[80];  // room for any year the format may print
  thread_local size_t cachedLen = 0;
  const auto secs = floor<seconds>(now);
  if (secs.time_since_epoch().count() != cachedSecond) {
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    const int n = std::snprintf(cached, sizeof cached, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()));
    cachedLen = n > 0 ? static_cast<size_t>(n) : 0;
    cachedSecond = secs.time_since_epoch().count();
  }
  out.append(cached, cachedLen);
}

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::shared_ptr<RotatingWriter> currentWriter() {
  LogState& st = state();
  MutexLock lock(st.writerMu);
  return st.writer;
}

void replaceWriter(std::shared_ptr<RotatingWriter> next) {
  LogState& st = state();
  std::shared_ptr<RotatingWriter> old;
  {
    MutexLock lock(st.writerMu);
    old = std::exchange(st.writer, std::move(next));
  }
  // Dropped outside the lock: the old writer is closed and its pruning worker
  // joined here, or by the last Log call still holding it.
  old.reset();
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  for (LogLevel level : {kDebug, kInfo, kError}) {
    if (EqualFold(text, LogLevelName(level))) return level;
  }
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { state().level.store(level, std::memory_order_relaxed); }

LogLevel CurrentLogLevel() { return state().level.load(std::memory_order_relaxed); }

Status InitLogger(const std::string& logFilePath, int maxSizeMB, int maxAgeDays) {
  // An empty path names no file: lines go to standard output inside the
  // "file-path was not defined" notice.
  if (logFilePath.empty()) {
    replaceWriter(nullptr);
    return Ok();
  }
  std::string dir;
  std::string base = logFilePath;
  if (size_t slash = logFilePath.rfind('/'); slash != std::string::npos) {
    dir = logFilePath.substr(0, slash == 0 ? 1 : slash);
    base = logFilePath.substr(slash + 1);
  }
  if (!dir.empty()) {
    if (auto st = MakeDirAll(dir, 0740); !st) {
      return Fail(Error(Sprintf("Errors: %s, %s", "Could not create path for log file(s)",
                                st.error().Text().c_str()),
                        st.error().Kind()));
    }
  }
  std::string fileName = logFilePath;
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || !std::string_view(base).substr(dot).starts_with(".log")) {
    fileName += ".log";
  }
  replaceWriter(std::make_shared<RotatingWriter>(std::move(fileName), maxSizeMB, maxAgeDays));
  return Ok();
}

void CloseLogger() { replaceWriter(nullptr); }

std::string LogFileName() {
  std::shared_ptr<RotatingWriter> w = currentWriter();
  return w ? w->FileName() : std::string();
}

namespace {

// Builds the line in one buffer (the tag "{id:<logId>} " before the message
// when logId is given) and hands it to the writer.
void writeLine(LogLevel lvl, std::string_view logId, bool tagged, std::string_view message, Echo echo,
               const SourceSite& site) {
  const auto now = std::chrono::system_clock::now();
  const bool debug = CurrentLogLevel() == kDebug;
  if (lvl == kDebug && !debug) return;

  const std::string_view name = LogLevelName(lvl);
  std::string line;
  line.reserve(message.size() + logId.size() + name.size() + 64);
  // LogId hands its own caller's site through, so a tagged line names the
  // code that called LogId.
  if (debug) line += callSite(site);
  appendUtcStamp(line, now);
  line += ' ';
  line += name;
  line += ": ";
  if (tagged) {
    line += "{id:";
    line += logId;
    line += "} ";
  }
  line += message;
  line += '\n';

  std::shared_ptr<RotatingWriter> w = currentWriter();
  if (!w || w->FileName().empty()) {
    printOut("Error writing to log file, the file-path was not defined or does not exist yet: log message: " +
             line + "\n");
  } else if (auto st = w->Write(line); !st) {
    printOut("Error writing to log file: " + w->FileName() + "; error: " + st.error().Text() +
             "; log message: " + line + "\n");
  }
  if (echo == Echo::kConsole) printOut(line);
}

}  // namespace

void Log(LogLevel lvl, std::string_view message, Echo echo, SourceSite site) {
  writeLine(lvl, {}, false, message, echo, site);
}

void LogId(LogLevel lvl, std::string_view logId, std::string_view message, Echo echo, SourceSite site) {
  writeLine(lvl, logId, true, message, echo, site);
}

}  // namespace vl
