/*
 * Tests the file helpers on real paths inside a per-test temporary directory. It covers existence
 * checks, copying files and trees, creating parent directories, and lexical path cleaning. The
 * copy guards must judge where paths lead on disk, not how they are spelled. Symlinks, hard links,
 * doubled slashes and dot segments that reach the source must therefore all be refused before
 * anything is opened or created.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"

namespace vl {
namespace {

// Creates or truncates path and writes text. The stream is closed at the end of the statement, so
// later reads see the bytes.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so results
  // compare with plain octal modes such as 0640.
  return st.st_mode & 07777;
}

TEST(FilesTest, FileExists) {
  testing::TempDir dir;
  Write(dir.File("f"), "x");
  EXPECT_TRUE(FileExists(dir.File("f")));
  // A directory does not count as a file here.
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_FALSE(FileExists(dir.File("missing")));
  // Looking up a path through a regular file fails, which also reads as absent.
  EXPECT_FALSE(FileExists(dir.File("f/under-a-file")));
}

TEST(FilesTest, CopyFileCopiesBytesAndPermissions) {
  testing::TempDir dir;
  const std::string data(200000, 'q');
  Write(dir.File("src"), data);
  ::chmod(dir.File("src").c_str(), 0640);
  // The destination must be truncated, or the last 300000 z's would remain after the 200000 q's.
  Write(dir.File("dst"), std::string(500000, 'z'));  // longer: must be emptied
  ASSERT_TRUE(CopyFile(dir.File("src"), dir.File("dst")));
  EXPECT_EQ(ReadFile(dir.File("dst")).value(), data);
  EXPECT_EQ(Mode(dir.File("dst")), 0640u);

  auto missing = CopyFile(dir.File("nope"), dir.File("dst2"));
  ASSERT_FALSE(missing);
  // A missing source reports not-found and leaves no destination behind.
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_FALSE(FileExists(dir.File("dst2")));
  // Parents of a file destination are not created.
  EXPECT_FALSE(CopyFile(dir.File("src"), dir.File("no/such/dir/dst")));
}

TEST(FilesTest, CopyDirOverwritesSameNamesAndKeepsOthers) {
  testing::TempDir dir;
  const std::string src = dir.File("src"), dst = dir.File("dst");
  ::mkdir(src.c_str(), 0750);
  ::mkdir((src + "/sub").c_str(), 0750);
  Write(src + "/a.txt", "new a");
  Write(src + "/sub/b.txt", "new b");
  ::symlink("/etc/hostname", (src + "/link").c_str());
  ::mkdir(dst.c_str(), 0700);
  Write(dst + "/a.txt", "old a, longer than the new one");
  Write(dst + "/keep.txt", "keep");

  // Dot segments and doubled slashes in either argument are accepted.
  ASSERT_TRUE(CopyDir(src + "/./", dst + "//"));
  EXPECT_EQ(ReadFile(dst + "/a.txt").value(), "new a");
  EXPECT_EQ(ReadFile(dst + "/sub/b.txt").value(), "new b");
  EXPECT_EQ(ReadFile(dst + "/keep.txt").value(), "keep");
  struct stat st {};
  EXPECT_NE(::lstat((dst + "/link").c_str(), &st), 0);  // links are skipped

  // A new destination with missing parents takes the source's permissions.
  ASSERT_TRUE(CopyDir(src, dir.File("x/y/z")));
  EXPECT_EQ(ReadFile(dir.File("x/y/z/sub/b.txt")).value(), "new b");

  auto notDir = CopyDir(src + "/a.txt", dir.File("w"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Text(), "source is not a directory");
  EXPECT_FALSE(CopyDir(dir.File("missing"), dir.File("w")));
  EXPECT_FALSE(CopyDir(src, dst + "/a.txt"));  // destination is a file
}

TEST(FilesTest, CopyFileOntoItselfIsRefusedAndLeavesTheFile) {
  testing::TempDir dir;
  ::mkdir(dir.File("d").c_str(), 0700);
  const std::string src = dir.File("d/data.db");
  Write(src, "precious");
  ::symlink(src.c_str(), dir.File("link").c_str());
  ::link(src.c_str(), dir.File("hard").c_str());
  // Every spelling reaches the source's own bytes. The hard link shares the file yet no path
  // comparison could reveal it.
  const std::string spellings[] = {
      src,
      dir.path() + "//d//data.db",
      dir.path() + "/./d/./data.db",
      dir.path() + "/d/../d/data.db",
      dir.File("link"),
      dir.File("hard"),
  };
  for (const auto& dst : spellings) {
    auto st = CopyFile(src, dst);
    ASSERT_FALSE(st) << dst;
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument) << dst;
    // Opening the destination for writing would have emptied the source. The unchanged content
    // shows the refusal comes first.
    EXPECT_EQ(ReadFile(src).value(), "precious") << dst;
  }
  // Dot segments resolve to the same file, while a different name in the same directory does not.
  EXPECT_TRUE(SamePlace(src, dir.path() + "/d/./data.db"));
  EXPECT_FALSE(SamePlace(src, dir.File("d/other.db")));
}

TEST(FilesTest, CopyDirIntoItselfOrBelowIsRefusedBeforeAnythingIsCreated) {
  testing::TempDir dir;
  const std::string src = dir.File("logs");
  ::mkdir(src.c_str(), 0750);
  Write(src + "/vl.log", "line");
  ::symlink(src.c_str(), dir.File("alias").c_str());
  // Targets include the source itself, anything below it, and paths that reach inside it only
  // through a symlink or a dot-dot segment.
  const std::string targets[] = {src, src + "/", src + "/./", src + "/archive", src + "/a/b/c",
                                 dir.File("alias/archive"), dir.File("logs/../logs/x")};
  for (const auto& dst : targets) {
    auto st = CopyDir(src, dst);
    ASSERT_FALSE(st) << dst;
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument) << dst;
  }
  struct stat st {};
  // No directory was made for any refused target, so the checks run before anything is created.
  EXPECT_NE(::stat((src + "/archive").c_str(), &st), 0);
  EXPECT_NE(::stat((src + "/a").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(src + "/vl.log").value(), "line");

  // Beside it, and the parent of the source, are fine: neither lies inside it.
  ASSERT_TRUE(CopyDir(src, dir.File("logs2")));
  EXPECT_EQ(ReadFile(dir.File("logs2/vl.log")).value(), "line");
  // Copying into the parent is allowed because the parent holds the source, not the reverse. The
  // log lands at the top of the temporary directory.
  ASSERT_TRUE(CopyDir(src, dir.path()));
  EXPECT_EQ(ReadFile(dir.File("vl.log")).value(), "line");
  EXPECT_TRUE(PathWithin(src + "/x", src));
  EXPECT_FALSE(PathWithin(dir.File("logs2"), src));  // "/logs2" is not below "/logs"
  // A path is not within itself, so CopyDir refuses an equal destination by another check, as the
  // targets above show.
  EXPECT_FALSE(PathWithin(src, src));
}

TEST(FilesTest, MakeParentDirsCreates0740) {
  testing::TempDir dir;
  // A 022 mask cannot clear any bit of 0740, so the modes below are exactly what MakeParentDirs
  // asked for. The old mask is restored straight after.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(MakeParentDirs(dir.File("a/b/file.json")));
  ::umask(old);
  EXPECT_EQ(Mode(dir.File("a")), 0740u);
  EXPECT_EQ(Mode(dir.File("a/b")), 0740u);
  // Only the directories are made, never the file itself.
  EXPECT_FALSE(FileExists(dir.File("a/b/file.json")));
  EXPECT_TRUE(MakeParentDirs(dir.File("a/b/other.json")));  // existing is fine
  // A bare file name's parent is the current directory, which already exists.
  EXPECT_TRUE(MakeParentDirs("relative-file.json"));
  Write(dir.File("plain"), "x");
  // Fails when a component of the path is a regular file.
  EXPECT_FALSE(MakeParentDirs(dir.File("plain/c/file.json")));
}

TEST(FilesTest, PathsAreCleanedLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Cleaning is lexical. A .. at the root stays there, as /../a gives /a. Leading .. in a relative
  // path is kept, as a/../.. gives .. and an empty path becomes a dot.
  const Case cases[] = {{"", "."},          {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
                        {"a/../..", ".."},  {"../../x", "../../x"}, {"/a/b/../../..", "/"}, {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is joined to the working directory and cleaned; an absolute one is only
  // cleaned.
  EXPECT_EQ(AbsPath("x/../y").value(), CleanPath(std::string(cwd) + "/y"));
  EXPECT_EQ(AbsPath("/p//q/").value(), "/p/q");
  EXPECT_FALSE(ReadFile("/no/such/file"));
}

}  // namespace
}  // namespace vl
