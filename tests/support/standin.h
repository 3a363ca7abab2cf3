// The stand-in Vorn cloud as a test fixture: starts the vorn-standin binary
// on a free loopback port with the given options, waits until it accepts
// connections, and talks to its control routes (state dump, behaviour,
// faults, seeding). The process is stopped on destruction.
//
// Failures to start or to reach the control routes throw std::runtime_error
// (GoogleTest reports them as test failures), with the stand-in's stderr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../tools/vorn_standin/state_dump.h"
#include "support/process.h"

namespace vl::testing {

struct StandinOptions {
  std::string username = "sync@example.com";
  std::string password = "standin-password";
  std::string clientId;          // "" accepts any client id
  int64_t tokenLifetime = 3600;  // seconds
  int64_t latencyMs = 0;
  double failRate = 0;
  std::string failPath;          // regex on "path?query"
  std::string certFile;          // both set: HTTPS
  std::string keyFile;
  int threads = 64;
  int seedGroups = 0;
  int seedUsers = 0;
  bool logBodies = true;
  int64_t rateLimitEvery = 0;    // every Nth cloud request answered 429; 0: none
  int64_t retryAfter = 1;        // seconds named by those answers; negative: no Retry-After
};

class Standin {
 public:
  explicit Standin(StandinOptions options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string host() const { return "127.0.0.1"; }
  bool https() const { return !options_.certFile.empty(); }
  const StandinOptions& options() const { return options_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string BaseUrl() const;

  // GET /_standin/state, decoded / as text.
  standin::StateDump State(bool withRequests = true);
  std::string StateJson(bool withRequests = true);
  // Cloud requests whose target starts with `prefix`, in arrival order.
  std::vector<standin::RequestRecord> Requests(std::string_view prefix = "");

  // POST /_standin/config with a JSON object of Behaviour members to change.
  void Configure(const std::string& json);
  void AddFault(const standin::Fault& fault);
  void ClearFaults();
  void Seed(int groups, int users, int usersWithoutExternalId = 0);
  // Forgets entities, tokens, faults, the request log and the counters.
  void Reset();
  // Forgets the request log and the counters only.
  void ClearLog();
  // Makes every token handed out so far expired.
  void ExpireTokens();

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  StandinOptions options_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// A private CA and a certificate for "localhost" / 127.0.0.1 signed by it,
// made with the openssl command line into `dir`.
struct TestCertificates {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace vl::testing
