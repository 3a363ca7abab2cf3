// The web application over the sync fixture: a private slapd and stand-in
// cloud, a private store, an admin account with a signed-in session, and the
// application serving on loopback. Requests go through real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "data/app_config.h"
#include "base/test_mode.h"
#include "integration/sync_fixture.h"
#include "server/sessions.h"
#include "server/web_app.h"
#include "sync/group_refresh.h"
#include "sync/removal.h"
#include "sync/schedule.h"
#include "../unit/server/raw_http.h"

namespace vl::testing {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;

  // Header lines as (name, value), in order. Parsed by hand: std::regex
  // fills the locale's lazy caches, racing the server's own first use.
  std::vector<std::pair<std::string, std::string>> Fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, (end == std::string::npos ? head.size() : end) - at - 2);
      if (const size_t colon = line.find(": "); colon != std::string::npos) {
        out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      at = end;
    }
    return out;
  }
  // The first value of a header field ("" when absent), name without regard to case.
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : Fields()) {
      if (EqualFold(n, name)) return v;
    }
    return "";
  }
  // Set-Cookie lines whole, in order.
  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : Fields()) {
      if (EqualFold(n, "Set-Cookie")) out.push_back(v);
    }
    return out;
  }
  // Name -> value of every Set-Cookie line (the last one of a name wins).
  std::map<std::string, std::string> Cookies() const {
    std::map<std::string, std::string> out;
    for (const std::string& line : SetCookies()) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1, line.find(';') == std::string::npos ? std::string::npos
                                                                               : line.find(';') - eq - 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out[line.substr(0, eq)] = v;
    }
    return out;
  }
  bool HasCookie(const std::string& name) const { return Cookies().contains(name); }
};

// Percent-encodes a form value.
inline std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "a=1&b=2" from pairs, values escaped.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=" + FormEscape(v);
  }
  return out;
}

class WebFixture : public SyncFixture {
 protected:
  static constexpr const char* kAdminPassword = "Admin-Passw0rd";
  // Long enough for the cloud credentials form (20 bytes at least).
  static constexpr const char* kCloudPassword = "standin-password-0123456789";

  void SetUp() override {
    StandinOptions cloud;
    cloud.password = kCloudPassword;
    SetUpWith(kUsers, kGroups, cloud);
    if (HasFatalFailure()) return;
    StartWeb();
  }

  void StartWeb(bool testMode = false) {
    SetTestMode(testMode);
    AppConfig cfg = config_.Get();
    cfg.LocalAdminName = "admin";
    cfg.LocalAdminPassword = kAdminPassword;
    cfg.AppConfigFilePath = dir_.File("vl.config");
    cfg.DataFilePath = dir_.File("vornlink.db");
    cfg.BatchSize = 500;
    ASSERT_TRUE(config_.Save(cfg));
    app_ = std::make_unique<WebApp>(WebApp::Options{.data = &data_});
    ASSERT_TRUE(app_->Listen("127.0.0.1:0", {}));
    serving_ = std::jthread([this] { (void)app_->Serve(); });
    HttpAnswer login = Send("POST", "/auth", Form({{"username", "admin"}, {"password", kAdminPassword}}), "");
    ASSERT_EQ(login.status, 303) << login.head;
    session_ = "session=" + login.Cookies()["session"];
  }

  void StopWeb() {
    if (!app_) return;
    app_->Stop();
    serving_ = {};
    app_.reset();
  }

  void TearDown() override {
    WaitForGroupRefresh();
    WaitForVornDataRemoval();
    StopWeb();
    ShutdownSyncSchedule();
    SetTestMode(false);
    SyncFixture::TearDown();
  }

  // One request with the signed-in session (cookie "" to go without).
  HttpAnswer Send(const std::string& method, const std::string& path, const std::string& form = "",
                  std::optional<std::string> cookie = std::nullopt,
                  const std::vector<std::string>& headers = {}) {
    RawConn c(app_->Port());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const std::string ck = cookie.value_or(session_);
    if (!ck.empty()) req += "Cookie: " + ck + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
             "\r\n";
    }
    Roundtrip(c, req + "\r\n" + form, std::chrono::seconds(120));
    HttpAnswer a;
    a.status = c.Status();
    const size_t end = c.Got().find("\r\n\r\n");
    a.head = c.Got().substr(0, end == std::string::npos ? c.Got().size() : end + 2);
    a.body = c.Body();
    return a;
  }
  HttpAnswer Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Send("GET", path, "", std::nullopt, headers);
  }
  HttpAnswer Post(const std::string& path, const std::string& form = "") { return Send("POST", path, form); }

  std::unique_ptr<WebApp> app_;
  std::jthread serving_;
  std::string session_;
};

}  // namespace vl::testing
