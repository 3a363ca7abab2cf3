// The two directory searches (users and groups): built from the sync
// configuration, each run over a fresh bound connection as a paged subtree
// search (Simple Paged Results, 500 entries a page, all pages gathered), the
// connection closed afterwards.
//
// Values are kept as raw bytes (binary GUIDs survive); an attribute's "text"
// value is the same bytes. Search references are ignored. A search either
// answers every entry or an error: nothing gathered before a failure is
// handed on.
//
// Ranged values: Active Directory answers at most 1,500 values of an
// attribute at once; a larger "member" list comes as "member;range=0-1499"
// without a plain "member". Such an attribute is completed with base-scope
// searches for the following ranges ("member;range=1500-*", ...) on the same
// connection, and the entry then carries the values of all ranges, in order,
// under the plain name. Plain attributes are left as they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "directory/connection.h"

namespace vl {

inline constexpr int kADPageSize = 500;

struct LdapAttribute {
  std::string Name;
  std::vector<std::string> Values;  // raw bytes, in the server's order
};

struct LdapEntry {
  std::string DN;
  std::vector<LdapAttribute> Attributes;

  // The attribute with exactly this name (same length, same case), or null.
  const LdapAttribute* Attribute(std::string_view name) const;
  // Its first value, or "" when the attribute is missing or has no value.
  std::string_view FirstValue(std::string_view name) const;
};

struct SearchResult {
  std::vector<LdapEntry> Entries;
};

// The description of one search.
struct ADQuery {
  ADConnParams AdConnParams;  // BaseDN included; never prints the bind password
  std::string FilterString;
  std::vector<std::string> Attributes;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("AdConnParams", "adConnParams", self.AdConnParams);
    v("FilterString", "filterString", self.FilterString);
    v("Attributes", "attributes", self.Attributes);
  }
};

// "(&(objectClass=<UserObjectClass()>))" and, in this order, FullNameAttr,
// ExternalIdAttr, FirstNameAttr, LastNameAttr, "userAccountControl",
// UniqueNameAttr, PhoneNumberAttr, EmailAttr: always eight names, empty and
// repeated ones included.
ADQuery CreateUserQuery(const SyncConfig& config);
// "(&(objectClass=<GroupObjectClass()>))" and GroupNameAttr, "description",
// ExternalIdAttr, "member".
ADQuery CreateGroupQuery(const SyncConfig& config);

// Receives the entries of a search one at a time, in the server's order,
// ranged values completed; it may move from the entry. An error it answers
// stops the search and is answered by it.
using EntrySink = std::function<Status(LdapEntry& entry)>;
// A sink that moves each entry to the end of `out`.
inline EntrySink GatherInto(std::vector<LdapEntry>& out) {
  return [&out](LdapEntry& entry) {
    out.push_back(std::move(entry));
    return Ok();
  };
}

// Connects (adConnection), runs the paged search under `baseDN` and closes.
// Connection errors are those of adConnection; search errors carry the
// server's result code. Logs nothing.
Result<SearchResult> searchDirectory(const ADConnParams& params, const std::string& baseDN,
                                     const std::string& filter, const std::vector<std::string>& attributes);

// The paged subtree search on an open connection (page size kADPageSize),
// ranged values completed. Stops when the server's cookie is empty (or the
// answer carries no paging control), never on an empty page alone.
Result<SearchResult> pagedSearch(LdapConn& conn, const std::string& baseDN, const std::string& filter,
                                 const std::vector<std::string>& attributes);

// The same search handing each entry to `sink` as it arrives instead of
// gathering them, so a large directory is never held as entries all at once
// (an entry with ranged values, and every entry after it, waits until the
// paging ends and its ranges are fetched). On an error the sink may already
// have seen some entries; the caller drops them.
Status searchDirectoryEach(const ADConnParams& params, const std::string& baseDN, const std::string& filter,
                           const std::vector<std::string>& attributes, const EntrySink& sink);
Status pagedSearchEach(LdapConn& conn, const std::string& baseDN, const std::string& filter,
                       const std::vector<std::string>& attributes, const EntrySink& sink);

// Runs the query under its own AdConnParams.BaseDN; logs nothing.
Result<SearchResult> getSearchResult(const ADQuery& query);

// A search together with the query as it was run (BaseDN set to the base
// actually searched), whether it succeeded or not.
struct UserQueryRun {
  ADQuery Query;
  Result<SearchResult> Outcome;
};
// Runs the query under `baseDN` (set into `query`), each entry to `sink`; a
// search error's text is logged at ERROR (log file only) and answered.
Status streamUserQuery(const std::string& baseDN, ADQuery& query, const EntrySink& sink);
// The same, gathering the entries.
UserQueryRun runUserQuery(const std::string& baseDN, ADQuery query);

// CreateUserQuery, then runUserQuery under the configuration's BaseDN.
UserQueryRun getUserEntries(const SyncConfig& config);

// The user search as handed to the record builder (tests substitute it).
using UserSearchFn = std::function<UserQueryRun(const SyncConfig&)>;

}  // namespace vl
