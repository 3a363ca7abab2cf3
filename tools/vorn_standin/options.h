// Settings of the stand-in Vorn cloud: those fixed at start (listener, TLS,
// threads) and those a test may change while it runs (credentials, token
// lifetime, latency, failure injection, canned faults). All are records of
// the field protocol so the control routes read and write them as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vl::standin {

// A canned answer for requests that match: how tests make the cloud answer
// badly (not JSON, no "Resources", wrong types, cut short, never).
struct Fault {
  std::string Method = "";       // "" matches every method
  std::string Path = "";         // ECMAScript regex searched in "path?query"
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body = "";
  bool Truncate = false;         // announce more bytes than are sent, then close
  int64_t HangMs = 0;            // wait this long before answering; -1: until shutdown
  int Times = 0;                 // matches left; 0 means every match

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Method", "method", self.Method);
    v("Path", "path", self.Path);
    v("Status", "status", self.Status);
    v("ContentType", "contentType", self.ContentType);
    v("Body", "body", self.Body);
    v("Truncate", "truncate", self.Truncate);
    v("HangMs", "hangMs", self.HangMs);
    v("Times", "times", self.Times);
  }
};

// Changeable at run time (POST /_standin/config merges the members given).
struct Behaviour {
  std::string Username = "sync@example.com";
  std::string Password = "standin-password";
  std::string ClientId;          // "" accepts any non-empty client_id
  int64_t TokenLifetime = 3600;  // seconds, the "expires_in" answered
  int64_t LatencyMs = 0;         // added to every cloud request
  double FailRate = 0;           // fraction of cloud requests answered 500
  std::string FailPath;          // regex on "path?query": matches answered 500
  bool LogBodies = true;         // keep request bodies in the request log
  // How a user's "groups" are answered: false (the default, as a SCIM
  // service does) from the memberships set through PUT .../groups/; true
  // echoes the "groups" last sent in the user's POST or PATCH body.
  bool EchoGroups = false;
  // Rate limiting: every RateLimitEvery-th cloud request (counted in
  // arrival order, the token route included; 0: none) is answered 429 with
  // "Retry-After: <RetryAfter>" (no header when RetryAfter is negative).
  // Deterministic: the count restarts at a reset or a log clearing.
  int64_t RateLimitEvery = 0;
  int64_t RetryAfter = 1;
  // A gate for tests that must see requests overlap: cloud requests whose
  // "path?query" matches GatherPath (every one when it is empty) wait until
  // GatherCount of them wait together, then all go on (0: no gate). Setting
  // the behaviour again opens the gate too, so a count never reached holds
  // requests until the test changes the behaviour. A gate not opened within
  // 30 s opens anyway, so a client that cannot reach it fails its test on
  // the figures instead of hanging.
  int64_t GatherCount = 0;
  std::string GatherPath;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Username", "username", self.Username);
    v("Password", "password", self.Password);  // blanked in the state dump
    v("ClientId", "clientId", self.ClientId);
    v("TokenLifetime", "tokenLifetime", self.TokenLifetime);
    v("LatencyMs", "latencyMs", self.LatencyMs);
    v("FailRate", "failRate", self.FailRate);
    v("FailPath", "failPath", self.FailPath);
    v("LogBodies", "logBodies", self.LogBodies);
    v("EchoGroups", "echoGroups", self.EchoGroups);
    v("RateLimitEvery", "rateLimitEvery", self.RateLimitEvery);
    v("RetryAfter", "retryAfter", self.RetryAfter);
    v("GatherCount", "gatherCount", self.GatherCount);
    v("GatherPath", "gatherPath", self.GatherPath);
  }
};

// Fixed at start.
struct Listener {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string CertFile;  // both set: HTTPS
  std::string KeyFile;
  int Threads = 64;      // worker threads: one per open connection
  uint64_t Seed = 1;     // for the failure fraction, so runs repeat
};

}  // namespace vl::standin
