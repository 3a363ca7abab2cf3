/*
 * A test LDAP server: an accept thread hands each connection to its own worker thread, which reads
 * whole BER messages, decodes binds, searches and the paged control with liblber, and answers from
 * the fixed entry list as the options shape it. Each search is recorded under mu_ for tests to
 * inspect, while the accept, open-connection and bind counters are atomics read without the lock.
 * Stop sets stop_, which every poll loop checks at least every 100 ms, and joins the acceptor
 * before the workers.
 */
#include "support/ldap_responder.h"

#include <arpa/inet.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace vl::testing {
namespace {

// ASCII case-insensitive equality; the unsigned char cast keeps tolower away from negative char
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// A null bv_val, as for an absent value, gives an empty string.
std::string Str(const berval& bv) { return std::string(bv.bv_val != nullptr ? bv.bv_val : "", bv.bv_len); }

// The berval borrows the buffer of s, so s must outlive every ber_printf or ber_init that uses it.
berval Bv(const std::string& s) {
  berval bv{};
  bv.bv_val = const_cast<char*>(s.data());
  bv.bv_len = s.size();
  return bv;
}

// Reads exactly n bytes; false on end of stream, error or stop.
bool ReadFull(int fd, char* buf, size_t n, const std::atomic<bool>& stop) {
  // Polls in 100 ms slices so a stop request is noticed even when the peer sends nothing; a poll
  // timeout just retries.
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (stop.load()) return false;
    if (r <= 0) continue;
    ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// One whole BER element (tag, length, contents).
bool ReadMessage(int fd, std::string& msg, const std::atomic<bool>& stop) {
  // The second byte is either a short length below 128, or 0x80 plus the count of big-endian
  // length bytes that follow; for example 0x82 0x01 0x2c means 300 content bytes.
  unsigned char head[2];
  if (!ReadFull(fd, reinterpret_cast<char*>(head), 2, stop)) return false;
  msg.assign(reinterpret_cast<char*>(head), 2);
  size_t len = head[1];
  if (head[1] & 0x80) {
    size_t n = head[1] & 0x7f;
    // Indefinite lengths (n == 0) and lengths of more than four bytes are rejected, which ends the
    // connection.
    if (n == 0 || n > 4) return false;
    std::string lenBytes(n, '\0');
    if (!ReadFull(fd, lenBytes.data(), n, stop)) return false;
    msg += lenBytes;
    len = 0;
    for (unsigned char c : lenBytes) len = len << 8 | c;
  }
  // One message is capped at 64 MiB before its buffer is allocated.
  if (len > (64u << 20)) return false;
  // msg also keeps the tag and length bytes, because ber_init later decodes the whole element from
  // its start.
  size_t off = msg.size();
  msg.resize(off + len);
  return ReadFull(fd, msg.data() + off, len, stop);
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a failed send instead of
// SIGPIPE. The element is freed whether or not the send succeeds.
bool SendBer(int fd, BerElement* ber) {
  berval* bv = nullptr;
  bool ok = ber_flatten(ber, &bv) == 0;
  size_t sent = 0;
  while (ok && sent < bv->bv_len) {
    ssize_t k = send(fd, bv->bv_val + sent, bv->bv_len - sent, MSG_NOSIGNAL);
    if (k <= 0) ok = false;
    else sent += static_cast<size_t>(k);
  }
  if (bv != nullptr) ber_bvfree(bv);
  ber_free(ber, 1);
  return ok;
}

bool SendResult(int fd, ber_int_t msgid, ber_tag_t op, int rc, const std::string& diag,
                const std::optional<std::string>& pagedCookie = std::nullopt) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // Opens the LDAPMessage and the result operation with an empty matched DN; the outer sequence
  // stays open so a controls element can follow.
  ber_printf(ber, "{it{ess}", msgid, op, static_cast<ber_int_t>(rc), "", diag.c_str());
  if (pagedCookie) {
    BerElement* v = ber_alloc_t(LBER_USE_DER);
    berval cookie = Bv(*pagedCookie);
    // The paged-results value is a zero size estimate and the cookie, encoded as its own element
    // and then embedded as the control's octet-string value.
    ber_printf(v, "{iO}", static_cast<ber_int_t>(0), &cookie);
    berval* vbv = nullptr;
    ber_flatten(v, &vbv);
    ber_printf(ber, "t{{sO}}", LDAP_TAG_CONTROLS, LDAP_CONTROL_PAGEDRESULTS, vbv);
    ber_bvfree(vbv);
    ber_free(v, 1);
  }
  ber_printf(ber, "}");
  return SendBer(fd, ber);
}

// A ranged attribute request such as "member;range=1500-2999"; high stays empty for an upper bound
// of "*".
struct RangeReq {
  std::string base;
  size_t low = 0;
  std::optional<size_t> high;
};

// "member;range=0-*" gives base "member", low 0 and no high; a name without ";range=" (7
// characters), or without a dash after it, is not a range request.
std::optional<RangeReq> ParseRangeReq(const std::string& name) {
  size_t p = name.find(";range=");
  if (p == std::string::npos) return std::nullopt;
  RangeReq r;
  r.base = name.substr(0, p);
  std::string span = name.substr(p + 7);
  size_t dash = span.find('-');
  if (dash == std::string::npos) return std::nullopt;
  r.low = std::stoul(span.substr(0, dash));
  std::string hi = span.substr(dash + 1);
  if (hi != "*") r.high = std::stoul(hi);
  return r;
}

// The attributes of `e` to answer for `requested`, with AD's value ranges.
std::vector<std::pair<std::string, std::vector<std::string>>> Select(const ResponderEntry& e,
                                                                     const std::vector<std::string>& requested,
                                                                     size_t maxValRange) {
  // An empty attribute list or "*" asks for every attribute.
  bool all = requested.empty() ||
             std::any_of(requested.begin(), requested.end(), [](const std::string& r) { return r == "*"; });
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [name, values] : e.attrs) {
    std::optional<RangeReq> range;
    bool wanted = all;
    for (const auto& r : requested) {
      if (EqualFold(r, name)) wanted = true;
      auto rr = ParseRangeReq(r);
      if (rr && EqualFold(rr->base, name)) range = rr;
    }
    if (!wanted && !range) continue;
    size_t low = range ? range->low : 0;
    // A slice holds at most maxValRange values starting at low, is also cut at an explicit high
    // bound, and is empty when low is past the end.
    size_t end = std::min(values.size(), low + maxValRange);
    if (range && range->high) end = std::min(end, *range->high + 1);
    if (low >= values.size()) end = low;
    // Only an unranged request for an attribute that fits is answered under the plain name;
    // otherwise the name carries the range actually sent, with "*" marking the last slice. For
    // example, with 3200 values and maxValRange 1500, an unranged request gives
    // "member;range=0-1499", and range=3000-* gives "member;range=3000-*" with 200 values.
    if (!range && values.size() <= maxValRange) {
      out.emplace_back(name, values);
      continue;
    }
    std::string label = name + ";range=" + std::to_string(low) + "-" +
                        (end >= values.size() ? std::string("*") : std::to_string(end - 1));
    std::vector<std::string> slice;
    for (size_t i = low; i < end; ++i) slice.push_back(values[i]);
    out.emplace_back(label, std::move(slice));
  }
  return out;
}

bool SendEntry(int fd, ber_int_t msgid, const ResponderEntry& e, const std::vector<std::string>& requested,
               size_t maxValRange, bool malformed) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  berval dn = Bv(e.dn);
  // The entry carries an integer after the DN in place of the attribute list.
  if (malformed) {
    ber_printf(ber, "{it{Oi}}", msgid, LDAP_RES_SEARCH_ENTRY, &dn, static_cast<ber_int_t>(7));
    return SendBer(fd, ber);
  }
  // Each attribute is written as a sequence of its name and a set of its values.
  ber_printf(ber, "{it{O{", msgid, LDAP_RES_SEARCH_ENTRY, &dn);
  for (const auto& [name, values] : Select(e, requested, maxValRange)) {
    berval n = Bv(name);
    ber_printf(ber, "{O[", &n);
    for (const auto& v : values) {
      berval bv = Bv(v);
      ber_printf(ber, "O", &bv);
    }
    ber_printf(ber, "]}");
  }
  ber_printf(ber, "}}}");
  return SendBer(fd, ber);
}

// Collects only the values of objectClass equality items, recursing into AND and OR; any other
// filter item is skipped whole with "x".
void ParseFilter(BerElement* ber, std::vector<std::string>& classes) {
  ber_len_t len = 0;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LDAP_FILTER_AND || tag == LDAP_FILTER_OR) {
    char* last = nullptr;
    for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last))
      ParseFilter(ber, classes);
  } else if (tag == LDAP_FILTER_EQUALITY) {
    berval a{}, v{};
    ber_scanf(ber, "{mm}", &a, &v);
    if (EqualFold(Str(a), "objectClass")) classes.push_back(Str(v));
  } else {
    ber_scanf(ber, "x");
  }
}

// A base search matches only the entry whose DN equals the base. Other scopes match the base
// itself and any DN ending in ",base", and an empty base matches every entry. After that, each
// collected objectClass must be among the entry's objectClass values.
bool Matches(const ResponderEntry& e, const ResponderSearch& s, const std::vector<std::string>& classes) {
  if (s.scope == LDAP_SCOPE_BASE) {
    if (!EqualFold(e.dn, s.base)) return false;
  } else if (!s.base.empty() && !EqualFold(e.dn, s.base) && !EndsWithFold(e.dn, "," + s.base)) {
    return false;
  }
  for (const auto& c : classes) {
    bool found = false;
    for (const auto& [name, values] : e.attrs)
      if (EqualFold(name, "objectClass"))
        for (const auto& v : values) found = found || EqualFold(v, c);
    if (!found) return false;
  }
  return true;
}

}  // namespace

LdapResponder::LdapResponder(std::vector<ResponderEntry> entries, ResponderOptions opts)
    : entries_(std::move(entries)), opts_(std::move(opts)) {}

LdapResponder::~LdapResponder() { Stop(); }

std::string LdapResponder::Start() {
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0) {
    return std::string("responder bind/listen: ") + std::strerror(errno);
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts only after a successful listen; on failure no thread runs and Stop just
  // closes the socket.
  acceptor_ = std::thread([this] { acceptLoop(); });
  return "";
}

// Joining the acceptor first ensures workers_ no longer grows. The list is then swapped out under
// the lock and joined outside it, and each worker ends through its own stop_ checks.
void LdapResponder::Stop() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

std::vector<ResponderSearch> LdapResponder::Searches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return searches_;
}

void LdapResponder::acceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stop_ without a connection arriving.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    // The worker decrements open_ once it closes its socket.
    open_++;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LdapResponder::serve(int fd) {
  // Paging position of this connection (for a repeated cookie).
  size_t position = 0;
  // Whether the current paged run has already sent its one extra empty page.
  bool emptyPageSent = false;
  std::string msg;
  if (opts_.silent) {
    // Whatever arrives (LDAP or a TLS handshake) is read and never answered.
    char buf[4096];
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  // Each iteration decodes one LDAPMessage: the message id, then the operation tag, which chooses
  // the answer.
  while (!opts_.silent && !stop_.load() && ReadMessage(fd, msg, stop_)) {
    berval in = Bv(msg);
    BerElement* ber = ber_init(&in);
    if (ber == nullptr) break;
    ber_int_t msgid = 0;
    ber_len_t len = 0;
    bool keep = true;
    if (ber_scanf(ber, "{i", &msgid) == LBER_ERROR) {
      ber_free(ber, 1);
      break;
    }
    ber_tag_t op = ber_peek_tag(ber, &len);
    if (op == LDAP_REQ_UNBIND) {
      keep = false;
    } else if (op == LDAP_REQ_BIND) {
      ber_int_t version = 0;
      berval dn{}, pw{};
      // The version and DN are read first, then the simple password as the next element; both the
      // DN and the password must equal the configured account.
      ber_scanf(ber, "{im", &version, &dn);
      ber_scanf(ber, "m", &pw);
      binds_++;
      bool ok = Str(dn) == opts_.bindDN && Str(pw) == opts_.bindPassword;
      keep = SendResult(fd, msgid, LDAP_RES_BIND, ok ? LDAP_SUCCESS : LDAP_INVALID_CREDENTIALS,
                        ok ? "" : "80090308: LdapErr: DSID-0C090447, comment: AcceptSecurityContext error, data 52e");
    } else if (op == LDAP_REQ_EXTENDED) {
      // Every extended request, StartTLS included, is answered with unavailable.
      keep = SendResult(fd, msgid, LDAP_RES_EXTENDED, LDAP_UNAVAILABLE, "StartTLS is not offered here");
    } else if (op == LDAP_REQ_SEARCH) {
      ResponderSearch s;
      berval base{};
      ber_int_t scope = 0, deref = 0, sizeLimit = 0, timeLimit = 0, typesOnly = 0;
      // Reads base, scope, deref, both limits and typesOnly; the filter that follows is consumed
      // by ParseFilter before the attribute list.
      ber_scanf(ber, "{meiiib", &base, &scope, &deref, &sizeLimit, &timeLimit, &typesOnly);
      s.base = Str(base);
      s.scope = scope;
      std::vector<std::string> classes;
      ParseFilter(ber, classes);
      char* last = nullptr;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
           t = ber_next_element(ber, &len, last)) {
        berval a{};
        ber_scanf(ber, "m", &a);
        s.attributes.push_back(Str(a));
      }
      ber_scanf(ber, "}");
      if (ber_peek_tag(ber, &len) == LDAP_TAG_CONTROLS) {
        for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
             t = ber_next_element(ber, &len, last)) {
          berval oid{}, value{};
          ber_int_t critical = 0;
          ber_scanf(ber, "{m", &oid);
          // The criticality and the value are both optional in a control.
          if (ber_peek_tag(ber, &len) == LBER_BOOLEAN) ber_scanf(ber, "b", &critical);
          if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING) ber_scanf(ber, "m", &value);
          ber_scanf(ber, "}");
          if (Str(oid) == LDAP_CONTROL_PAGEDRESULTS) {
            BerElement* v = ber_init(&value);
            ber_int_t size = 0;
            berval cookie{};
            // A paged control whose value fails to decode leaves the search unpaged.
            if (v != nullptr && ber_scanf(v, "{im}", &size, &cookie) != LBER_ERROR) {
              s.paged = true;
              s.pageSize = static_cast<size_t>(size);
              s.cookie = Str(cookie);
            }
            if (v != nullptr) ber_free(v, 1);
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The search is recorded before any answer, so tests also see searches answered with
        // errors or not answered at all.
        searches_.push_back(s);
      }
      std::vector<const ResponderEntry*> matching;
      for (const auto& e : entries_)
        if (Matches(e, s, classes)) matching.push_back(&e);
      if (opts_.noRangeAnswers && s.scope == LDAP_SCOPE_BASE) matching.clear();

      if (opts_.hangSearches) {
        // No answer: the client's own time-out has to end the search.
      } else if (opts_.searchResultCode != 0 && s.scope != LDAP_SCOPE_BASE) {
        keep = SendResult(fd, msgid, LDAP_RES_SEARCH_RESULT, opts_.searchResultCode,
                          "0000208D: NameErr: DSID-0310021B, problem 2001 (NO_OBJECT)");
      } else if (s.paged && opts_.refusePaging) {
        keep = SendResult(fd, msgid, LDAP_RES_SEARCH_RESULT, LDAP_UNWILLING_TO_PERFORM, "paging refused");
      } else {
        size_t begin = 0, end = matching.size();
        int rc = LDAP_SUCCESS;
        std::optional<std::string> cookie;
        if (s.paged && !opts_.ignorePaging) {
          // An empty cookie starts a new paged run on this connection.
          if (s.cookie.empty()) {
            position = 0;
            emptyPageSent = false;
          }
          // The cookie holds the next start index. For example, a page size of 2 over 5 matches
          // gives entries 0-1 with cookie "2", entries 2-3 with cookie "4", and entry 4 with "".
          // With repeatCookie the connection's position is used instead.
          begin = opts_.repeatCookie || s.cookie.empty() ? position : std::stoul(s.cookie);
          begin = std::min(begin, matching.size());
          end = std::min(matching.size(), begin + s.pageSize);
          position = end;
          bool more = end < matching.size();
          // The last non-empty page still gets a cookie; the next request then starts at the end,
          // yields an empty page and receives an empty cookie.
          if (!more && opts_.emptyFinalPage && !emptyPageSent && begin < end) {
            emptyPageSent = true;
            more = true;
          }
          cookie = !more ? "" : (opts_.repeatCookie ? "same-cookie" : std::to_string(end));
        } else if (!s.paged && s.scope != LDAP_SCOPE_BASE && matching.size() > opts_.sizeLimit) {
          end = opts_.sizeLimit;
          rc = LDAP_SIZELIMIT_EXCEEDED;
        }
        if (opts_.sendReferences && s.scope != LDAP_SCOPE_BASE) {
          BerElement* ref = ber_alloc_t(LBER_USE_DER);
          ber_printf(ref, "{it{s}}", msgid, LDAP_RES_SEARCH_REFERENCE,
                     "ldap://other.example/DC=other,DC=example");
          keep = SendBer(fd, ref);
        }
        for (size_t i = begin; keep && i < end; ++i) {
          // Counts the entries sent in this search; at the limit the connection closes without a
          // result.
          if (opts_.dropAfterEntries >= 0 && static_cast<int>(i - begin) >= opts_.dropAfterEntries) {
            keep = false;
            break;
          }
          // Only the first entry of each search or page is malformed.
          bool bad = opts_.malformedEntry && i == begin;
          keep = SendEntry(fd, msgid, *matching[i], s.attributes, opts_.maxValRange, bad);
        }
        // The result carries the paged control only when a cookie was set, which happens only for
        // paged searches while ignorePaging is off.
        if (keep) keep = SendResult(fd, msgid, LDAP_RES_SEARCH_RESULT, rc, "", cookie);
      }
    }
    // Abandon and anything else: no answer.
    ber_free(ber, 1);
    // A failed send, an unbind or a dropped search ends the connection.
    if (!keep) break;
  }
  close(fd);
  open_--;
}

}  // namespace vl::testing
