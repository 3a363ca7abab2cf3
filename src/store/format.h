// The data file's command encoding, shared by the writer (store_engine.cc)
// and the loader (store_loader.cc).
//
// A command is an array of byte strings:
//   "*" <number of parts> CR LF
//   for each part: "$" <length in bytes> CR LF <bytes> CR LF
// Part bytes are arbitrary (CR and LF included). This is the Redis
// append-only command format, so redis-server loads a data file as a plain
// append-only file. The store writes only "set", "set .. ex N" and "del";
// the loader also accepts "flushdb".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vl::storefmt {

inline constexpr std::string_view kSet = "set";
inline constexpr std::string_view kDel = "del";
inline constexpr std::string_view kFlushDb = "flushdb";
inline constexpr std::string_view kEx = "ex";

// The loader never accepts a header or length line with more digits than
// this (19 digits may overflow int64).
inline constexpr int kMaxDigits = 18;

// Appends one command made of `parts` to `out`.
inline void AppendCommand(std::string& out, std::initializer_list<std::string_view> parts) {
  auto appendNumberLine = [&out](char lead, uint64_t n) {
    char digits[24];
    int len = 0;
    do {
      digits[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    out.push_back(lead);
    while (len > 0) out.push_back(digits[--len]);
    out.append("\r\n");
  };
  appendNumberLine('*', parts.size());
  for (std::string_view p : parts) {
    appendNumberLine('$', p.size());
    out.append(p);
    out.append("\r\n");
  }
}

// "set key val"
inline void AppendSet(std::string& out, std::string_view key, std::string_view val) {
  AppendCommand(out, {kSet, key, val});
}

// "set key val ex seconds"; seconds must be at least 1 (Redis refuses 0).
inline void AppendSetEx(std::string& out, std::string_view key, std::string_view val, int64_t seconds) {
  std::string secs = std::to_string(seconds);
  AppendCommand(out, {kSet, key, val, kEx, secs});
}

// "del key"
inline void AppendDel(std::string& out, std::string_view key) { AppendCommand(out, {kDel, key}); }

}  // namespace vl::storefmt
