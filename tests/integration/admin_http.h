// The admin application over plain HTTP/1.1 on loopback, as a browser's
// form posts and script calls reach it: one request per connection, and the
// login that answers a session cookie.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/pattern.h"
#include "../unit/server/raw_http.h"

namespace vl::testing {

// The admin password the tests that start the service store and sign in with.
inline constexpr const char* kServiceAdminPassword = "Admin-Passw0rd";

// Sends one request (a form body for POST) and reads the whole answer.
inline std::unique_ptr<RawConn> AdminRequest(int port, const std::string& method, const std::string& path,
                                             const std::string& cookie, const std::string& form = "") {
  auto c = std::make_unique<RawConn>(port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n";
  }
  Roundtrip(*c, req + "\r\n" + form, std::chrono::seconds(120));
  return c;
}

// Logs in as "admin"; answers the "session=<id>" cookie ("" after a test
// failure).
inline std::string AdminLogin(int port, const std::string& password) {
  auto login = AdminRequest(port, "POST", "/auth", "", "username=admin&password=" + password);
  const std::string got = login->Got();
  const auto m = Search(got, "Set-Cookie: session=([0-9A-F-]{36});");
  if (!m) {
    ADD_FAILURE() << got;
    return "";
  }
  return "session=" + (*m)[1];
}

}  // namespace vl::testing
