#include "directory/search.h"

#include <ldap.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "log/log.h"

namespace vl {
namespace {

// A server that keeps answering empty pages with a cookie has stopped making
// progress; give up after this many in a row rather than loop for ever.
constexpr int kMaxEmptyPagesInARow = 100;
// Ranged fetches of one attribute before giving up on a server that never
// ends the range.
constexpr int kMaxRangeFetches = 100000;

// Owns a control list answered by libldap.
struct ControlsDeleter {
  void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};

// NULL-terminated char* view of a list of names (empty names included).
std::vector<char*> CStrings(const std::vector<std::string>& names) {
  std::vector<char*> out;
  out.reserve(names.size() + 1);
  for (const auto& n : names) out.push_back(const_cast<char*>(n.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads one entry into `entry`, reusing the strings and lists it already
// has (the entries of one search mostly share their shape, so after the
// first few hardly any are allocated).
Status readEntry(LdapConn& conn, LDAPMessage* msg, LdapEntry& entry) {
  LDAP* ld = conn.Handle();
  BerElement* ber = nullptr;
  berval dn{};
  int rc = ldap_get_dn_ber(ld, msg, &ber, &dn);
  if (rc != LDAP_SUCCESS) {
    if (ber != nullptr) ber_free(ber, 0);
    return Fail(conn.ErrorFor(rc));
  }
  entry.DN.assign(dn.bv_val != nullptr ? dn.bv_val : "", dn.bv_len);
  size_t used = 0;
  berval attr{};
  BerVarray vals = nullptr;
  for (rc = ldap_get_attribute_ber(ld, msg, ber, &attr, &vals); rc == LDAP_SUCCESS;
       rc = ldap_get_attribute_ber(ld, msg, ber, &attr, &vals)) {
    if (attr.bv_val == nullptr) break;
    if (used == entry.Attributes.size()) entry.Attributes.emplace_back();
    LdapAttribute& a = entry.Attributes[used++];
    a.Name.assign(attr.bv_val, attr.bv_len);
    size_t n = 0;
    if (vals != nullptr) {
      while (vals[n].bv_val != nullptr) ++n;
    }
    a.Values.resize(n);
    for (size_t i = 0; i < n; ++i) a.Values[i].assign(vals[i].bv_val, vals[i].bv_len);
    if (vals != nullptr) {
      ber_memfree(vals);
      vals = nullptr;
    }
  }
  if (vals != nullptr) ber_memfree(vals);
  if (ber != nullptr) ber_free(ber, 0);
  entry.Attributes.erase(entry.Attributes.begin() + static_cast<std::ptrdiff_t>(used), entry.Attributes.end());
  if (rc != LDAP_SUCCESS) return Fail(conn.ErrorFor(rc));
  return Ok();
}

// The outcome of one search request (one page).
struct PageAnswer {
  std::optional<std::string> cookie;  // nullopt or empty: the server ended paging
};

// A search request sent whose answer is still to be awaited.
struct SentSearch {
  int msgid = 0;
  std::chrono::steady_clock::time_point deadline;
};

// Sends one search request. With `paged`, the Simple Paged Results control
// carries `cookie`.
Result<SentSearch> sendSearch(LdapConn& conn, const std::string& base, int scope, const std::string& filter,
                              const std::vector<std::string>& attributes, bool paged, const std::string& cookie) {
  LDAP* ld = conn.Handle();
  LDAPControl* pageControl = nullptr;
  if (paged) {
    berval c{};
    c.bv_val = const_cast<char*>(cookie.data());
    c.bv_len = cookie.size();
    int rc = ldap_create_page_control(ld, kADPageSize, cookie.empty() ? nullptr : &c, 0, &pageControl);
    if (rc != LDAP_SUCCESS) return std::unexpected(conn.ErrorFor(rc));
  }
  LDAPControl* controls[2] = {pageControl, nullptr};
  std::vector<char*> attrs = CStrings(attributes);
  SentSearch sent;
  int rc = ldap_search_ext(ld, base.c_str(), scope, filter.c_str(), attrs.data(), 0,
                           paged ? controls : nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &sent.msgid);
  if (pageControl != nullptr) ldap_control_free(pageControl);
  if (rc != LDAP_SUCCESS) return std::unexpected(conn.ErrorFor(rc));
  sent.deadline = std::chrono::steady_clock::now() + conn.AnswerTimeout();
  return sent;
}

// Awaits the whole answer of a sent search: its entry messages, unread, go
// to `entries` (the answer's own compact form), then its result.
Result<PageAnswer> awaitAnswer(LdapConn& conn, const SentSearch& sent, bool paged,
                               std::vector<LdapMessage>& entries) {
  LDAP* ld = conn.Handle();
  for (;;) {
    auto msg = conn.Await(sent.msgid, sent.deadline);
    if (!msg) return std::unexpected(msg.error());
    switch (msg->Type()) {
      case LDAP_RES_SEARCH_ENTRY:
        entries.push_back(std::move(*msg));
        break;
      case LDAP_RES_SEARCH_RESULT: {
        int result = LDAP_OTHER;
        char* diag = nullptr;
        LDAPControl** ctrls = nullptr;
        int rc = ldap_parse_result(ld, msg->release(), &result, nullptr, &diag, nullptr, &ctrls, 1);
        std::unique_ptr<LDAPControl*, ControlsDeleter> ctrlsOwner(ctrls);
        std::string diagText = diag != nullptr ? diag : "";
        if (diag != nullptr) ldap_memfree(diag);
        if (rc != LDAP_SUCCESS) return std::unexpected(conn.ErrorFor(rc));
        if (result != LDAP_SUCCESS) return std::unexpected(LdapError(result, diagText));
        PageAnswer answer;
        if (paged && ctrls != nullptr) {
          LDAPControl* pr = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls, nullptr);
          if (pr != nullptr) {
            ber_int_t estimate = 0;
            berval next{};
            rc = ldap_parse_pageresponse_control(ld, pr, &estimate, &next);
            if (rc != LDAP_SUCCESS) return std::unexpected(conn.ErrorFor(rc));
            answer.cookie = std::string(next.bv_val != nullptr ? next.bv_val : "", next.bv_len);
            if (next.bv_val != nullptr) ber_memfree(next.bv_val);
          }
        }
        return answer;
      }
      default:
        // Search references (not followed) and intermediate responses.
        break;
    }
  }
}

// Reads each held entry message into `entry` (reused) and hands it to
// `sink`, freeing the messages as it goes.
Status deliverEntries(LdapConn& conn, std::vector<LdapMessage>& messages, LdapEntry& entry, const EntrySink& sink) {
  for (LdapMessage& msg : messages) {
    if (Status st = readEntry(conn, msg.get(), entry); !st) return st;
    msg = LdapMessage();
    if (Status st = sink(entry); !st) return st;
  }
  messages.clear();
  return Ok();
}

// One search request, its entries handed to `sink` once its answer is in.
Result<PageAnswer> searchOnce(LdapConn& conn, const std::string& base, int scope, const std::string& filter,
                              const std::vector<std::string>& attributes, bool paged, const std::string& cookie,
                              const EntrySink& sink) {
  auto sent = sendSearch(conn, base, scope, filter, attributes, paged, cookie);
  if (!sent) return std::unexpected(sent.error());
  std::vector<LdapMessage> messages;
  auto answer = awaitAnswer(conn, *sent, paged, messages);
  if (!answer) return answer;
  LdapEntry entry;
  if (Status st = deliverEntries(conn, messages, entry, sink); !st) return Fail(st.error());
  return answer;
}

// "member;range=0-1499" -> base "member", low 0, high 1499 (or last for "*").
struct RangeSpec {
  std::string base;
  uint64_t low = 0;
  uint64_t high = 0;
  bool last = false;
};

bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<RangeSpec> ParseRange(std::string_view name) {
  // The ";range=" option may be spelled in any case.
  constexpr std::string_view kOpt = ";range=";
  for (size_t i = 0; i + kOpt.size() <= name.size(); ++i) {
    if (!EqualFold(name.substr(i, kOpt.size()), kOpt)) continue;
    RangeSpec r;
    r.base = std::string(name.substr(0, i));
    std::string_view span = name.substr(i + kOpt.size());
    size_t dash = span.find('-');
    if (r.base.empty() || dash == std::string_view::npos) return std::nullopt;
    if (!ParseUint(span.substr(0, dash), r.low)) return std::nullopt;
    std::string_view hi = span.substr(dash + 1);
    if (hi == "*") {
      r.last = true;
    } else if (!ParseUint(hi, r.high) || r.high < r.low) {
      return std::nullopt;
    }
    return r;
  }
  return std::nullopt;
}

// Fetches the ranges after `first` of attribute `first.base` of entry `dn`
// and answers all their values (the first range's excluded).
Result<std::vector<std::string>> fetchRemainingRanges(LdapConn& conn, const std::string& dn, RangeSpec range) {
  std::vector<std::string> values;
  for (int fetch = 0; !range.last; ++fetch) {
    if (fetch >= kMaxRangeFetches) {
      return Fail(Sprintf("ranged values of %s for %s never end", range.base.c_str(), dn.c_str()));
    }
    std::string wanted = Sprintf("%s;range=%llu-*", range.base.c_str(),
                                 static_cast<unsigned long long>(range.high + 1));
    std::vector<LdapEntry> entries;
    auto page = searchOnce(conn, dn, LDAP_SCOPE_BASE, "(objectClass=*)", {wanted}, false, "", GatherInto(entries));
    if (!page) return std::unexpected(page.error());
    LdapAttribute* next = nullptr;
    std::optional<RangeSpec> nextRange;
    for (auto& e : entries) {
      for (auto& a : e.Attributes) {
        auto r = ParseRange(a.Name);
        if (r && EqualFold(r->base, range.base)) {
          next = &a;
          nextRange = r;
          break;
        }
      }
      if (next != nullptr) break;
    }
    if (next == nullptr) {
      return Fail(Sprintf("ranged values of %s for %s stopped after value %llu", range.base.c_str(), dn.c_str(),
                          static_cast<unsigned long long>(range.high)));
    }
    if (nextRange->low != range.high + 1) {
      return Fail(Sprintf("ranged values of %s for %s: asked from %llu, answered %s", range.base.c_str(),
                          dn.c_str(), static_cast<unsigned long long>(range.high + 1), next->Name.c_str()));
    }
    values.insert(values.end(), std::make_move_iterator(next->Values.begin()),
                  std::make_move_iterator(next->Values.end()));
    range = *nextRange;
  }
  return values;
}

// Completes every ranged attribute of every entry (see the header).
Status completeRanges(LdapConn& conn, std::vector<LdapEntry>& entries) {
  for (auto& entry : entries) {
    for (auto& attr : entry.Attributes) {
      auto range = ParseRange(attr.Name);
      if (!range) continue;
      if (!range->last) {
        auto rest = fetchRemainingRanges(conn, entry.DN, *range);
        if (!rest) return Fail(rest.error());
        attr.Values.insert(attr.Values.end(), std::make_move_iterator(rest->begin()),
                           std::make_move_iterator(rest->end()));
      }
      attr.Name = range->base;
    }
  }
  return Ok();
}

}  // namespace

const LdapAttribute* LdapEntry::Attribute(std::string_view name) const {
  for (const auto& a : Attributes)
    if (a.Name == name) return &a;
  return nullptr;
}

std::string_view LdapEntry::FirstValue(std::string_view name) const {
  const LdapAttribute* a = Attribute(name);
  if (a == nullptr || a->Values.empty()) return {};
  return a->Values.front();
}

ADQuery CreateUserQuery(const SyncConfig& config) {
  ADQuery q;
  q.AdConnParams = config.ADConnParams;
  q.FilterString = Sprintf("(&(objectClass=%s))", config.UserObjectClass().c_str());
  q.Attributes = {config.FullNameAttr(),       config.ExternalIdAttr(), config.FirstNameAttr(),
                  config.LastNameAttr(),       "userAccountControl",    config.UniqueNameAttr(),
                  config.PhoneNumberAttr(),    config.EmailAttr()};
  return q;
}

ADQuery CreateGroupQuery(const SyncConfig& config) {
  ADQuery q;
  q.AdConnParams = config.ADConnParams;
  q.FilterString = Sprintf("(&(objectClass=%s))", config.GroupObjectClass().c_str());
  q.Attributes = {config.GroupNameAttr(), "description", config.ExternalIdAttr(), "member"};
  return q;
}

namespace {

bool hasRangedAttribute(const LdapEntry& entry) {
  return std::any_of(entry.Attributes.begin(), entry.Attributes.end(),
                     [](const LdapAttribute& a) {
                       return a.Name.find(';') != std::string::npos && ParseRange(a.Name).has_value();
                     });
}

}  // namespace

Status pagedSearchEach(LdapConn& conn, const std::string& baseDN, const std::string& filter,
                       const std::vector<std::string>& attributes, const EntrySink& sink) {
  // Ranges are fetched only once the paging has ended (no other request
  // interleaves with a paged search), so from the first entry that needs
  // them on, entries wait here to keep the server's order.
  std::vector<LdapEntry> waiting;
  const EntrySink take = [&](LdapEntry& e) {
    if (waiting.empty() && !hasRangedAttribute(e)) return sink(e);
    waiting.push_back(std::move(e));
    return Ok();
  };
  // Pipelined: as soon as a page's answer is in, the next page is asked
  // for, and this page's entries are read while the server prepares it.
  std::vector<LdapMessage> page;
  LdapEntry entry;  // reused from entry to entry
  std::string cookie;
  int emptyInARow = 0;
  auto sent = sendSearch(conn, baseDN, LDAP_SCOPE_SUBTREE, filter, attributes, true, cookie);
  if (!sent) return Fail(sent.error());
  for (;;) {
    page.clear();
    auto answer = awaitAnswer(conn, *sent, true, page);
    if (!answer) return Fail(answer.error());
    const bool more = answer->cookie && !answer->cookie->empty();
    if (more) {
      // Some servers repeat the same cookie on every page, and a count that
      // is a multiple of the page size may end with an empty page: only the
      // empty cookie ends the search.
      emptyInARow = page.empty() ? emptyInARow + 1 : 0;
      if (emptyInARow >= kMaxEmptyPagesInARow) {
        return Fail(Sprintf("paged search of %s made no progress: %d empty pages in a row", baseDN.c_str(),
                            emptyInARow));
      }
      cookie = std::move(*answer->cookie);
      sent = sendSearch(conn, baseDN, LDAP_SCOPE_SUBTREE, filter, attributes, true, cookie);
      if (!sent) return Fail(sent.error());
    }
    if (Status st = deliverEntries(conn, page, entry, take); !st) return st;
    if (!more) break;
  }
  if (Status st = completeRanges(conn, waiting); !st) return st;
  for (LdapEntry& held : waiting) {
    if (Status st = sink(held); !st) return st;
  }
  return Ok();
}

Result<SearchResult> pagedSearch(LdapConn& conn, const std::string& baseDN, const std::string& filter,
                                 const std::vector<std::string>& attributes) {
  SearchResult result;
  Status st = pagedSearchEach(conn, baseDN, filter, attributes, GatherInto(result.Entries));
  if (!st) return Fail(st.error());
  return result;
}

Status searchDirectoryEach(const ADConnParams& params, const std::string& baseDN, const std::string& filter,
                           const std::vector<std::string>& attributes, const EntrySink& sink) {
  metrics::DirectoryRead timing;
  auto conn = adConnection(params);
  if (!conn) return Fail(conn.error());
  size_t count = 0;
  Status st = pagedSearchEach(*conn, baseDN, filter, attributes, [&](LdapEntry& entry) {
    ++count;
    return sink(entry);
  });
  if (st) timing.Entries(count);
  conn->Close();
  return st;
}

Result<SearchResult> searchDirectory(const ADConnParams& params, const std::string& baseDN, const std::string& filter,
                                     const std::vector<std::string>& attributes) {
  SearchResult result;
  Status st = searchDirectoryEach(params, baseDN, filter, attributes, GatherInto(result.Entries));
  if (!st) return Fail(st.error());
  return result;
}

Result<SearchResult> getSearchResult(const ADQuery& query) {
  return searchDirectory(query.AdConnParams, query.AdConnParams.BaseDN, query.FilterString, query.Attributes);
}

Status streamUserQuery(const std::string& baseDN, ADQuery& query, const EntrySink& sink) {
  query.AdConnParams.BaseDN = baseDN;
  Status st = searchDirectoryEach(query.AdConnParams, baseDN, query.FilterString, query.Attributes, sink);
  if (!st) Log(kError, st.error().Text(), Echo::kFileOnly);
  return st;
}

UserQueryRun runUserQuery(const std::string& baseDN, ADQuery query) {
  SearchResult result;
  Status st = streamUserQuery(baseDN, query, GatherInto(result.Entries));
  if (!st) return UserQueryRun{std::move(query), std::unexpected(st.error())};
  return UserQueryRun{std::move(query), std::move(result)};
}

UserQueryRun getUserEntries(const SyncConfig& config) {
  return runUserQuery(config.ADConnParams.BaseDN, CreateUserQuery(config));
}

}  // namespace vl
