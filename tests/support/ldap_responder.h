// A small LDAP server for tests of behaviour no real test directory shows:
// Active Directory's ranged values (at most MaxValRange values of an
// attribute per answer, "member;range=0-1499"), odd paging cookies, search
// references, refused paging, a connection dropped mid-search, malformed
// answers, a server that never answers. Messages are encoded and decoded
// with liblber.
//
// It serves an in-memory list of entries on a free loopback port: simple
// bind (checked against the configured account), subtree and base searches
// whose filter is honoured only for objectClass equality (anything else
// matches every entry), the Simple Paged Results control, and ranged
// attribute requests. StartTLS is refused. One thread per connection; all
// joined by Stop(). Options are fixed at construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vl::testing {

struct ResponderEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};

struct ResponderOptions {
  std::string bindDN = "cn=sync,dc=test";
  std::string bindPassword = "secret";
  size_t maxValRange = 1500;    // values of one attribute per answer
  size_t sizeLimit = 1000;      // entries of a search without the paged control
  bool repeatCookie = false;    // the same cookie on every page
  bool emptyFinalPage = false;  // one empty page (with a cookie) before the end
  bool refusePaging = false;    // paged searches answered with unwillingToPerform
  bool ignorePaging = false;    // the paged control ignored: all entries, no control back
  bool sendReferences = false;  // a search reference before each page's entries
  bool malformedEntry = false;  // the first entry of a search is not valid BER for an entry
  bool silent = false;          // accept connections, never answer
  bool hangSearches = false;    // answer binds, never answer searches
  bool noRangeAnswers = false;  // base searches (ranged fetches) find no entry
  int dropAfterEntries = -1;    // close the connection after this many entries in one search
  int searchResultCode = 0;     // non-zero: every subtree search ends with this code
};

struct ResponderSearch {
  std::string base;
  int scope = 0;
  std::vector<std::string> attributes;
  bool paged = false;
  size_t pageSize = 0;
  std::string cookie;
};

class LdapResponder {
 public:
  LdapResponder(std::vector<ResponderEntry> entries, ResponderOptions opts = {});
  ~LdapResponder();  // Stop()
  LdapResponder(const LdapResponder&) = delete;
  LdapResponder& operator=(const LdapResponder&) = delete;

  // Listens on 127.0.0.1 (a free port). Answers "" or what failed.
  std::string Start();
  void Stop();
  int Port() const { return port_; }

  int Accepted() const { return accepted_.load(); }
  int OpenConnections() const { return open_.load(); }
  // Every search request received, in order.
  std::vector<ResponderSearch> Searches() const;
  int Binds() const { return binds_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  const std::vector<ResponderEntry> entries_;
  const ResponderOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> binds_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards workers_ and searches_
  std::vector<std::thread> workers_;
  std::vector<ResponderSearch> searches_;
};

}  // namespace vl::testing
