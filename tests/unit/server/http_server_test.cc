#include "server/http_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "raw_http.h"
#include "server/router.h"
#include "support/process.h"
#include "support/eventually.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::Roundtrip;

// A server on a free loopback port, serving in the background.
class Serving {
 public:
  Serving(http::Handler h, http::ServerOptions opts = {}, http::TLSFiles tls = {}) : server_(std::move(h), opts) {
    listen = server_.Listen("127.0.0.1:0", tls);
    if (listen) thread_ = std::jthread([this] { served = server_.Serve(); });
  }
  ~Serving() { server_.Stop(); }
  int Port() const { return server_.Port(); }
  size_t Workers() const { return server_.Workers(); }
  size_t Connections() const { return server_.Connections(); }
  Status listen;
  Status served;

 private:
  http::Server server_;
  std::jthread thread_;
};

void echoHandler(http::Response& w, http::Request& r) {
  if (r.Path == "/stream") {
    w.SetHeader("Content-Type", "text/event-stream");
    w.Stream([](http::StreamWriter& out) {
      for (int i = 0; i < 3; ++i) {
        out.Write("piece " + std::to_string(i) + "\n");
        out.Flush();
      }
    });
    return;
  }
  if (r.Path == "/") {
    w.SetHeader("Content-Type", "text/plain");
    w.Write(r.Method + " tls=" + (r.TLS ? "1" : "0") + " name=" + r.FormValue("name") +
            " len=" + std::to_string(r.FormValue("big").size()));
    return;
  }
  http::NotFound(w, r);
}

TEST(HttpServerTest, AnswersAndNotFound) {
  Serving s(echoHandler);
  ASSERT_TRUE(s.listen.has_value()) << s.listen.error().Text();
  RawConn a(s.Port());
  Roundtrip(a, "GET /?name=x%20y HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.Status(), 200);
  EXPECT_EQ(a.Body(), "GET tls=0 name=x y len=0");

  RawConn b(s.Port());
  Roundtrip(b, "GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(b.Status(), 404);
  EXPECT_EQ(b.Body(), "404 page not found\n");
  EXPECT_NE(b.Got().find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

TEST(HttpServerTest, FormBodiesLargerThanTheLibraryFormLimit) {
  Serving s(echoHandler);
  std::string big(100000, 'a');
  std::string body = "name=n&big=" + big;
  RawConn c(s.Port());
  Roundtrip(c, "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(c.Status(), 200);
  EXPECT_EQ(c.Body(), "POST tls=0 name=n len=100000");
  RawConn empty(s.Port());
  Roundtrip(empty, "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(empty.Status(), 200);
}

TEST(HttpServerTest, BadRequestsGetClearAnswers) {
  http::ServerOptions opts;
  opts.maxBodyBytes = 1024;
  Serving s(echoHandler, opts);
  struct Case {
    const char* what;
    std::string request;
    int minStatus, maxStatus;
  } cases[] = {
      {"body too large", "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" +
                             std::string(5000, 'x'), 413, 413},
      {"declared too large", "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 99999999999\r\n\r\n",
       413, 413},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n", 400, 400},
      {"garbage", "GARBAGE\r\n\r\n", 400, 400},
      {"lower-case method", "get / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 400, 400},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 400, 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n", 400, 499},
      {"huge path", "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n", 400, 499},
      {"bad chunking", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, 400},
      {"bad escape in path", "GET /%zz%00/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404, 404},
      {"HEAD", "HEAD /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(s.Port());
    conn.Send(c.request);
    // Either a clear 4xx, or (for input the parser cannot frame at all) a
    // closed connection; never a hang.
    if (conn.ReadUntil("\r\n\r\n", 5s)) {
      EXPECT_GE(conn.Status(), c.minStatus) << conn.Got().substr(0, 200);
      EXPECT_LE(conn.Status(), c.maxStatus) << conn.Got().substr(0, 200);
    } else {
      EXPECT_TRUE(conn.Eof()) << "neither an answer nor a close";
    }
  }
  // The server still answers afterwards.
  RawConn after(s.Port());
  Roundtrip(after, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(after.Status(), 200);
}

TEST(HttpServerTest, SlowClientsDoNotStarveOthers) {
  http::ServerOptions opts;
  opts.minWorkers = 2;
  opts.maxWorkers = 256;
  // The slow clients hold their workers for far longer than the test runs,
  // so the fresh request can only be answered by a new worker.
  opts.readTimeout = 120s;
  opts.headTimeout = 120s;
  opts.keepAliveTimeout = 120s;
  opts.maxConnectionsPerAddress = 0;
  Serving s(echoHandler, opts);
  // 100 connections that send half a request and stop.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.Port()));
    slow.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n");
  }
  RawConn fresh(s.Port());
  Roundtrip(fresh, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 60s);
  EXPECT_EQ(fresh.Status(), 200);
  // No slow connection was let go to make room.
  for (auto& c : slow) {
    EXPECT_FALSE(c->ReadUntil("\r\n", 1ms));
    EXPECT_FALSE(c->Eof());
  }
}

TEST(HttpServerTest, ReadTimeOutClosesAHalfSentRequest) {
  http::ServerOptions opts;
  opts.readTimeout = 200ms;
  opts.keepAliveTimeout = 200ms;
  Serving s(echoHandler, opts);
  RawConn slow(s.Port());
  slow.Send("GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(slow.ReadToEOF(60s));
}

TEST(HttpServerTest, StreamsPiecesAsTheyAreFlushed) {
  Serving s(echoHandler);
  RawConn c(s.Port());
  Roundtrip(c, "GET /stream HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Status(), 200);
  EXPECT_NE(c.Got().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(c.Got().find("Transfer-Encoding: chunked"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_NE(c.Got().find("piece " + std::to_string(i) + "\n"), std::string::npos);
}

TEST(HttpServerTest, ListenFailures) {
  http::Server first(echoHandler);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  const std::string inUse = "127.0.0.1:" + std::to_string(first.Port());
  struct Case {
    std::string hostPort;
    http::TLSFiles tls;
    const char* errPart;
  } cases[] = {
      {inUse, {}, "address already in use"},
      {"localhost9000", {}, "missing port in address"},
      {"a:b:9000", {}, "too many colons"},
      {"127.0.0.1:99999", {}, "unknown port"},
      {"127.0.0.1:0", {true, "/nonexistent/cert.pem", "/nonexistent/key.pem"}, "/nonexistent/cert.pem"},
      {"127.0.0.1:0", {true, "", ""}, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostPort);
    http::Server s(echoHandler);
    auto st = s.Listen(c.hostPort, c.tls);
    ASSERT_FALSE(st.has_value());
    std::string text = st.error().Text();
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(text.find(c.errPart), std::string::npos) << st.error().Text();
  }
}

TEST(HttpServerTest, StopEndsServeAndIsIdempotent) {
  auto s = std::make_unique<http::Server>(echoHandler);
  ASSERT_TRUE(s->Listen("127.0.0.1:0").has_value());
  Status served = Fail("not yet");
  std::thread t([&] { served = s->Serve(); });
  s->Stop();
  t.join();
  EXPECT_TRUE(served.has_value());
  s->Stop();
  s.reset();
}

// Connections that trickle their request head, one header line at a time,
// are closed once the head deadline passes, however long they keep sending;
// meanwhile a normal client is answered at once.
TEST(HttpServerTest, TricklingHeadsAreClosedAtTheHeadDeadline) {
  http::ServerOptions opts;
  opts.headTimeout = 2s;
  opts.readTimeout = 60s;  // each line comes well within this
  opts.keepAliveTimeout = 60s;
  Serving s(echoHandler, opts);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\n"));
  }
  std::jthread trickle([&](std::stop_token stop) {
    for (int line = 0; !stop.stop_requested(); ++line) {
      for (auto& c : slow) c->Send("X-Line-" + std::to_string(line) + ": x\r\n");
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  RawConn fresh(s.Port());
  Roundtrip(fresh, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 60s);
  EXPECT_EQ(fresh.Status(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // generous: loaded machines
  for (auto& c : slow) {
    // Still sending every 200 ms, yet closed: with per-read limits alone
    // these would be held for as long as the client liked.
    EXPECT_TRUE(c->ReadToEOF(30s));
    EXPECT_EQ(c->Body(), "");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

// One client address holds at most maxConnectionsPerAddress connections;
// the one over the limit is closed unanswered, and room comes back when a
// connection ends.
TEST(HttpServerTest, ConnectionsPerAddressAreCapped) {
  http::ServerOptions opts;
  opts.maxConnectionsPerAddress = 4;
  Serving s(echoHandler, opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(s.Port()));
    held.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n");  // half a head
  }
  // Wait until all four are admitted: a worker counts its connection just
  // after it takes it, so one taken but not yet counted would leave room.
  ASSERT_TRUE(testing::Eventually([&] { return s.Connections() >= 4; }));
  ASSERT_EQ(s.Connections(), 4u);
  ASSERT_EQ(s.Workers(), 4u);
  RawConn over(s.Port());
  over.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(over.ReadToEOF(30s));
  EXPECT_EQ(over.Got(), "");

  held.front()->Close();
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    RawConn again(s.Port());
    Roundtrip(again, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 30s);
    status = again.Status();
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

// A server killed with a stream open leaves that connection to the kernel;
// the next start on the same port must not fail with "address in use".
TEST(HttpServerTest, RestartRightAfterAKillWithAnOpenStream) {
  const int port = testing::FreePort();
  testing::TempDir dir;
  testing::Child child({"/proc/self/exe", "--gtest_filter=HttpServerChild.DISABLED_ServeAStream",
                        "--gtest_also_run_disabled_tests"},
                       dir.path(), {{"VORNLINK_CHILD_HTTP_PORT", std::to_string(port)}});
  ASSERT_TRUE(testing::WaitForPort(port, 60s)) << child.Out() << child.Err();
  RawConn stream(port);
  ASSERT_TRUE(stream.Send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(stream.ReadUntil("first\n", 30s)) << stream.Got();
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  child.Stop();
  // The stream is left open on this side, so the dead server's end of it
  // lingers in the kernel while the new listener binds.
  const auto start = std::chrono::steady_clock::now();
  http::Server again(echoHandler);
  Status st = again.Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The other side of the restart test: serves one endless stream until killed.
TEST(HttpServerChild, DISABLED_ServeAStream) {
  const char* port = std::getenv("VORNLINK_CHILD_HTTP_PORT");
  if (port == nullptr) GTEST_SKIP() << "only run by the restart test";
  http::Server s([](http::Response& w, http::Request&) {
    w.SetHeader("Content-Type", "text/event-stream");
    w.Stream([](http::StreamWriter& out) {
      out.Write("first\n");
      out.Flush();
      while (!out.ClientGone()) std::this_thread::sleep_for(100ms);
    });
  });
  ASSERT_TRUE(s.Listen(std::string("127.0.0.1:") + port).has_value());
  (void)s.Serve();
}

}  // namespace
}  // namespace vl
