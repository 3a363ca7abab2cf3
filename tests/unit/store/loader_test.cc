/*
 * Tests ReplayCommands, which reads commands made of a "*count" header and "$length" parts, each
 * line ending in CR LF, from a ReplaySource. It passes each command to a callback and returns the
 * number of bytes it consumed or an error text. ReplayAll writes each command as a short line, so
 * one test can compare a whole file's replay at once. BufferSource reads from memory; FdSource
 * reads a file descriptor in chunks of a given size. Both must give the same result.
 */
#include "store/loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/format.h"
#include "support/process.h"

namespace vl {
namespace {

// Replayed commands in a compact printable form: "set k v", "set k v ex 5",
// "del k", "flushdb".
struct Replayed {
  std::vector<std::string> commands;
  // Holds the byte count on success, or the error that stopped the replay.
  Result<int64_t> consumed;
};

Replayed ReplayAll(ReplaySource& src) {
  Replayed r;
  // The callback always returns Ok, so only damaged input ends the replay early; commands read
  // before the damage are already in commands.
  r.consumed = ReplayCommands(src, [&r](ReplayCommand& c) {
    switch (c.kind) {
      case ReplayCommand::Kind::kSet:
        // " ex N" is appended only when the set carried a lifetime.
        r.commands.push_back("set " + c.key + " " + c.value + (c.hasEx ? " ex " + std::to_string(c.exSeconds) : ""));
        break;
      case ReplayCommand::Kind::kDel:
        r.commands.push_back("del " + c.key);
        break;
      case ReplayCommand::Kind::kFlush:
        r.commands.push_back("flushdb");
        break;
    }
    return Ok();
  });
  return r;
}

Replayed ReplayText(std::string_view text) {
  BufferSource src(text);
  return ReplayAll(src);
}

// Command names are matched in any letter case, and because each part has its length, a value may
// contain CR LF.
TEST(StoreLoaderTest, ReadsEveryCommandWithAnyLetterCase) {
  std::string file;
  storefmt::AppendCommand(file, {"SET", "a", "1"});
  storefmt::AppendCommand(file, {"Set", "b", "2", "EX", "30"});
  storefmt::AppendCommand(file, {"DEL", "a"});
  storefmt::AppendCommand(file, {"FlushDB"});
  storefmt::AppendCommand(file, {"set", "c", "x\r\ny", "ex", "7"});
  storefmt::AppendCommand(file, {"delete", "zz"});  // any name beginning with "del"
  Replayed r = ReplayText(file);
  ASSERT_TRUE(r.consumed) << r.consumed.error().Text();
  // Every byte of the input is consumed.
  EXPECT_EQ(*r.consumed, static_cast<int64_t>(file.size()));
  EXPECT_EQ(r.commands, (std::vector<std::string>{"set a 1", "set b 2 ex 30", "del a", "flushdb",
                                                  "set c x\r\ny ex 7", "del zz"}));
}

// Empty input is a successful replay of zero bytes with no commands, not an error.
TEST(StoreLoaderTest, EmptyInputIsAnEmptyDatabase) {
  Replayed r = ReplayText("");
  ASSERT_TRUE(r.consumed);
  EXPECT_EQ(*r.consumed, 0);
  EXPECT_TRUE(r.commands.empty());
}

// From the table: input that ends inside a line or inside part data gives "unexpected EOF", input
// that ends on a line boundary inside a command gives "EOF", broken structure or wrong part counts
// give "invalid database", and a non-numeric lifetime gives the number parse error.
TEST(StoreLoaderTest, RefusesDamagedInput) {
  const std::string good = "*2\r\n$3\r\ndel\r\n$1\r\nk\r\n";
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"torn header line", good + "*3\r", "unexpected EOF"},
      {"torn length line", good + "*3\r\n$3\r\nset\r\n$1", "unexpected EOF"},
      {"torn part data", good + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nab", "unexpected EOF"},
      {"data without its CR LF", good + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$2\r\nab", "unexpected EOF"},
      {"end after the header", good + "*3\r\n", "EOF"},
      {"end after a part", good + "*3\r\n$3\r\nset\r\n", "EOF"},
      {"end after a length line", good + "*2\r\n$3\r\ndel\r\n$1\r\n", "EOF"},
      {"not an array", "+OK\r\n", "invalid database"},
      {"LF without CR", "*2\n$3\r\ndel\r\n$1\r\nk\r\n", "invalid database"},
      {"no digits", "*\r\n", "invalid database"},
      {"letters in count", "*2x\r\n", "invalid database"},
      {"too many digits", "*1234567890123456789\r\n", "invalid database"},
      {"no parts", "*0\r\n", "invalid database"},
      {"part without $", "*2\r\n#3\r\ndel\r\n", "invalid database"},
      {"data longer than its length", "*2\r\n$3\r\ndelx\r\n$1\r\nk\r\n", "invalid database"},
      {"unknown command", "*1\r\n$4\r\nping\r\n", "invalid database"},
      {"set with two parts", "*2\r\n$3\r\nset\r\n$1\r\nk\r\n", "invalid database"},
      {"set with four parts", "*4\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n", "invalid database"},
      {"set with px", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\npx\r\n$1\r\n5\r\n", "invalid database"},
      {"del with three parts", "*3\r\n$3\r\ndel\r\n$1\r\nk\r\n$1\r\nj\r\n", "invalid database"},
      {"flushdb with a part", "*2\r\n$7\r\nflushdb\r\n$1\r\n0\r\n", "invalid database"},
      {"six parts", "*6\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$1\r\n5\r\n$1\r\nx\r\n",
       "invalid database"},
      {"seconds not a number", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$2\r\n5s\r\n",
       "parsing \"5s\": invalid syntax"},
      // A huge announced length must not be allocated up front.
      {"length beyond the input", "*2\r\n$3\r\ndel\r\n$999999999999999999\r\nabc", "unexpected EOF"},
  };
  // Every case must fail, with exactly the expected text.
  for (const Case& c : cases) {
    Replayed r = ReplayText(c.input);
    ASSERT_FALSE(r.consumed) << c.name;
    EXPECT_EQ(r.consumed.error().Text(), c.error) << c.name;
  }
}

// The first, intact command is delivered before the torn second one fails the replay.
TEST(StoreLoaderTest, CommandsBeforeADamagedOneAreDelivered) {
  Replayed r = ReplayText("*2\r\n$3\r\ndel\r\n$1\r\nk\r\n*2\r\n$3\r\ndel\r\n$1\r\n");
  EXPECT_FALSE(r.consumed);
  EXPECT_EQ(r.commands, std::vector<std::string>{"del k"});
}

// The file reader must give the same result whatever its chunk boundaries.
TEST(StoreLoaderTest, FileReadInAnyChunkSize) {
  std::string file;
  // The explicit length of 17 keeps the NUL byte, and the value also holds bytes that look like
  // command syntax, which the length prefix must keep as data.
  storefmt::AppendSet(file, "key one", std::string("bin\0ary\r\n*1\r\n$3\r\n", 17));
  storefmt::AppendSetEx(file, "k2", std::string(300, 'v'), 12345);
  storefmt::AppendDel(file, "key one");
  // An empty key and an empty value are written as zero-length parts.
  storefmt::AppendSet(file, "", "");
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("f"), file);
  Replayed whole = ReplayText(file);
  ASSERT_TRUE(whole.consumed);
  // Chunk sizes run from one byte to more than the whole file, so a part can be split at any
  // point; every size must match the in-memory replay.
  for (size_t chunk : {1, 2, 3, 5, 7, 64, 4096}) {
    int fd = ::open(dir.File("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FdSource src(fd, chunk);
    Replayed r = ReplayAll(src);
    ::close(fd);
    ASSERT_TRUE(r.consumed) << chunk;
    EXPECT_EQ(*r.consumed, static_cast<int64_t>(file.size())) << chunk;
    EXPECT_EQ(r.commands, whole.commands) << chunk;
  }
}

}  // namespace
}  // namespace vl
