/*
 * Checks ServeDownload's answers for a file on disk, and the static file handler. A download
 * response holds either a body or a stream producer; body() runs that producer into a
 * CollectingWriter, which can act as a client that leaves after a byte budget. That lets the tests
 * see what a cut-off transfer delivers and whether a temporary file is removed however the answer
 * ends. DownloadTest writes a fresh 20-byte file into its own temp directory before each test, and
 * the range and date cases read it back.
 */
#include "server/responses.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "base/time.h"
#include "server/cookies.h"
#include "server/static_files.h"
#include "support/process.h"

namespace vl {
namespace {

// Collects a streamed body; can play a client that leaves after `budget` bytes.
class CollectingWriter : public http::StreamWriter {
 public:
  // The SIZE_MAX default means no limit.
  explicit CollectingWriter(size_t budget = SIZE_MAX) : budget_(budget) {}
  bool Write(std::string_view data) override {
    if (gone_) return false;
    // A write that would pass the budget is refused whole and nothing of it is kept. From then on
    // every Write and Flush fails, as they would on a closed connection.
    if (got.size() + data.size() > budget_) {
      gone_ = true;
      return false;
    }
    got.append(data);
    return true;
  }
  bool Flush() override { return !gone_; }
  bool ClientGone() const override { return gone_; }
  std::string got;

 private:
  size_t budget_;
  bool gone_ = false;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A response without a stream producer returns its stored body; otherwise the producer runs now,
// so a budget smaller than the data shows what a leaving client receives.
std::string body(const http::Response& w, size_t budget = SIZE_MAX) {
  if (!w.StreamProducer()) return w.Body();
  CollectingWriter out(budget);
  w.StreamProducer()(out);
  return out.got;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("report.csv");
    std::ofstream(path_) << content_;
  }
  http::Request get(std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.Method = "GET";
    r.Path = "/sync/userdata/report";
    for (const auto& h : headers) r.Headers.push_back(h);
    return r;
  }
  testing::TempDir dir_;
  std::string path_;
  const std::string content_ = "0123456789abcdefghij";  // 20 bytes
};

TEST_F(DownloadTest, WholeFileAsAnAttachment) {
  http::Response w;
  auto r = get();
  // Double quotes are dropped from the download name: report "1".csv becomes report 1.csv. The
  // false flag leaves the file in place, which the last line checks.
  ASSERT_TRUE(ServeDownload(w, r, {path_, "report \"1\".csv", "text/csv", false}).has_value());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"report 1.csv\"");
  EXPECT_EQ(w.Header("Content-Type"), "text/csv");
  EXPECT_EQ(w.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w.Header("Last-Modified").empty());
  // StreamLength is the file's 20 bytes, known before the body is produced.
  EXPECT_EQ(w.StreamLength(), 20u);
  EXPECT_EQ(body(w), content_);
  EXPECT_TRUE(exists(path_));
}

TEST_F(DownloadTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/20", "0123"},
      {"bytes=10-", 206, "bytes 10-19/20", "abcdefghij"},
      {"bytes=-5", 206, "bytes 15-19/20", "fghij"},
      {"bytes=-50", 206, "bytes 0-19/20", "0123456789abcdefghij"},
      {"bytes=18-100", 206, "bytes 18-19/20", "ij"},
      {"bytes=20-", 416, "bytes */20", "416 requested range not satisfiable\n"},
      {"bytes=-0", 416, "bytes */20", "416 requested range not satisfiable\n"},
      {"bytes=0-1,4-5", 200, "", "0123456789abcdefghij"},  // several ranges: whole file
      {"bytes=5-2", 200, "", "0123456789abcdefghij"},
      {"items=0-3", 200, "", "0123456789abcdefghij"},
      {"bytes=x-3", 200, "", "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    http::Response w;
    auto r = get({{"Range", c.range}});
    ASSERT_TRUE(ServeDownload(w, r, {path_, "r.csv", "text/csv", false}).has_value());
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(body(w), c.body);
  }
}

TEST_F(DownloadTest, ConditionalRequests) {
  // The file's time is set to a known second so the dates compare exactly.
  const time_t mtime = 1700000000;
  utimbuf times{mtime, mtime};
  ASSERT_EQ(::utime(path_.c_str(), &times), 0);
  // same is the file's time as an HTTP date; older is 60 seconds earlier, so the file counts as
  // modified since then.
  const std::string same = HttpDate(Time::FromSystem(std::chrono::system_clock::from_time_t(mtime), true));
  const std::string older = HttpDate(Time::FromSystem(std::chrono::system_clock::from_time_t(mtime - 60), true));
  {
    http::Response w;
    auto r = get({{"If-Modified-Since", same}});
    ASSERT_TRUE(ServeDownload(w, r, {path_, "r.csv"}).has_value());
    // An unchanged file answers 304 with no body.
    EXPECT_EQ(w.Status(), 304);
    EXPECT_EQ(body(w), "");
  }
  {
    http::Response w;
    auto r = get({{"If-Modified-Since", older}});
    ASSERT_TRUE(ServeDownload(w, r, {path_, "r.csv"}).has_value());
    EXPECT_EQ(w.Status(), 200);
  }
  {  // If-Range naming another version: the whole file
    http::Response w;
    auto r = get({{"Range", "bytes=0-1"}, {"If-Range", older}});
    ASSERT_TRUE(ServeDownload(w, r, {path_, "r.csv"}).has_value());
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(body(w), content_);
  }
  {
    http::Response w;
    // An If-Range matching the file's date lets the range through.
    auto r = get({{"Range", "bytes=0-1"}, {"If-Range", same}});
    ASSERT_TRUE(ServeDownload(w, r, {path_, "r.csv"}).has_value());
    EXPECT_EQ(w.Status(), 206);
    EXPECT_EQ(body(w), "01");
  }
}

// The true flag marks the file for removal. The file must be gone as soon as ServeDownload
// returns, before any byte is streamed, whether the body is read in full, cut off after 5 bytes or
// never read.
TEST_F(DownloadTest, TemporaryFileGoesHoweverTheAnswerEnds) {
  // Finished, cut off by a client that leaves, and never started.
  for (size_t budget : {SIZE_MAX, size_t{5}, size_t{0}}) {
    SCOPED_TRACE(budget);
    std::ofstream(path_) << content_;
    auto w = std::make_unique<http::Response>();
    auto r = get();
    ASSERT_TRUE(ServeDownload(*w, r, {path_, "r.csv", "text/csv", true}).has_value());
    EXPECT_FALSE(exists(path_));
    if (budget > 0) {
      const std::string got = body(*w, budget);
      // With a budget of 5 nothing arrives, which means the producer's first write is larger than
      // 5 bytes, since the writer refuses a write whole.
      EXPECT_EQ(got, budget == SIZE_MAX ? content_ : "");
    }
    // For budget 0 this drops a response whose producer never ran.
    w.reset();
  }
}

TEST_F(DownloadTest, MissingFileIsAnErrorAndAnswersNothing) {
  http::Response w;
  auto r = get();
  auto st = ServeDownload(w, r, {dir_.File("nope.csv"), "r.csv", "text/csv", true});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("nope.csv"), std::string::npos);
  // Committed is false, so no status or header has been sent and the answer is left to the caller.
  EXPECT_FALSE(w.Committed());
}

TEST(StaticFilesTest, ContentTypesAndMissingNames) {
  // A missing file and a path that climbs out of /static with .. both answer 500 as plain text;
  // successes carry the type for their extension.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/static/css/global.css", 200, "text/css"},
      {"/static/js/status.js", 200, "application/javascript"},
      {"/static/js/jquery-3.4.1.min.js", 200, "application/javascript"},
      {"/static/image/vorn-logo-white.svg", 200, "image/svg+xml"},
      {"/static/fonts/Source_Sans_Pro/OFL.txt", 200, "text/plain"},
      {"/static/fonts/Source_Code_Pro/SourceCodePro-Regular.ttf", 200, "application/x-font-ttf"},
      {"/static/icon/webfonts/fa-solid-900.woff2", 200, "application/font-woff2"},
      {"/static/icon/webfonts/fa-solid-900.woff", 200, "application/font-woff"},
      {"/static/icon/webfonts/fa-solid-900.eot", 200, "application/vnd.ms-fontobject"},
      {"/static/css/bootstrap-jetblack.min.css", 200, "text/css"},
      {"/static/js/nothere.js", 500, "text/plain; charset=utf-8"},
      {"/static/../templates/login.tpl.html", 500, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.Method = "GET";
    r.Path = c.path;
    http::Response w;
    handleStatic(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), c.type);
    // Neither a success nor a failure carries Cache-Control or ETag.
    EXPECT_TRUE(w.Header("Cache-Control").empty());
    EXPECT_TRUE(w.Header("ETag").empty());
    if (c.status == 200) {
      EXPECT_FALSE(w.Body().empty());
    }
  }
  // A name without an extension, such as OFL, is text/plain; .otf maps to a type no served file
  // above uses.
  EXPECT_EQ(StaticContentType("OFL"), "text/plain");
  EXPECT_EQ(StaticContentType("x.otf"), "application/x-font-opentype");
}

TEST(StaticFilesTest, IconStylesheetFindsItsFonts) {
  http::Request r;
  r.Method = "GET";
  r.Path = "/static/icon/all.css";
  http::Response w;
  handleStatic(w, r);
  ASSERT_EQ(w.Status(), 200);
  // The stylesheet's font URLs are rewritten from ../webfonts/ to webfonts/.
  EXPECT_EQ(w.Body().find("../webfonts/"), std::string::npos);
  EXPECT_NE(w.Body().find("url(\"webfonts/fa-solid-900.woff2\")"), std::string::npos);
}

}  // namespace
}  // namespace vl
