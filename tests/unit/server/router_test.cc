#include "server/router.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

// A router whose handlers answer their own pattern.
Router tableRouter() {
  Router r;
  auto add = [&](const char* method, const char* pattern) {
    r.Handle(method, pattern, [p = std::string(pattern)](http::Response& w, http::Request& req) {
      std::string body = p;
      for (const auto& [k, v] : req.PathParams) body += " " + k + "=" + v;
      w.Write(body);
    });
  };
  add("GET", "/logout");
  add("GET", "/sync/prev/log/:syncId");
  add("GET", "/sync/userdata");
  add("POST", "/sync/userdata");
  add("GET", "/sync/userdata/report");
  add("GET", "/");
  add("POST", "/auth");
  add("GET", "/static...");
  add("GET", "/status");
  add("GET", "/a/:x/:y");
  add("GET", "/a/b/c");  // shadowed by the pattern above
  return r;
}

struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;  // "" for the 404 body
};

TEST(RouterTest, MatchesInRegistrationOrder) {
  const Router router = tableRouter();
  const Case cases[] = {
      {"GET", "/logout", 200, "/logout"},
      {"get", "/logout", 200, "/logout"},  // method without case
      {"GET", "/logout/", 200, "/logout"},
      {"GET", "//logout//", 200, "/logout"},
      {"GET", "/status/", 200, "/status"},
      {"GET", "/", 200, "/"},
      {"GET", "", 200, "/"},
      {"GET", "//", 200, "/"},
      {"GET", "/sync/prev/log/42", 200, "/sync/prev/log/:syncId syncId=42"},
      {"GET", "/sync/prev/log/42/", 200, "/sync/prev/log/:syncId syncId=42"},
      {"GET", "/sync/prev/log/", 404, ""},
      {"GET", "/sync/prev/log/42/x", 404, ""},
      {"POST", "/sync/userdata", 200, "/sync/userdata"},
      {"GET", "/sync/userdata", 200, "/sync/userdata"},
      {"DELETE", "/sync/userdata", 404, ""},
      {"GET", "/sync/userdata/report", 200, "/sync/userdata/report"},
      {"GET", "/static/css/global.css", 200, "/static..."},
      {"GET", "/static", 200, "/static..."},
      {"GET", "/staticky/whatever/else", 200, "/static..."},
      {"GET", "/stati", 404, ""},
      {"GET", "/x/static", 404, ""},
      {"GET", "/auth", 404, ""},  // only POST is routed there
      {"POST", "/auth/", 200, "/auth"},
      {"HEAD", "/status", 404, ""},  // HEAD matches no GET route
      {"GET", "/a/b/c", 200, "/a/:x/:y x=b y=c"},
      {"GET", "/a//c", 200, "/a/:x/:y x= y=c"},
      {"GET", "/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request req;
    req.Method = c.method;
    req.Path = c.path;
    http::Response w;
    router.ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 404) {
      EXPECT_EQ(w.Body(), "404 page not found\n");
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(w.Body(), c.body);
    }
  }
}

TEST(RouterTest, SplitPathTrimsSlashes) {
  EXPECT_EQ(SplitPath("/"), std::vector<std::string>{""});
  EXPECT_EQ(SplitPath("/a/b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPath("a//b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace vl
