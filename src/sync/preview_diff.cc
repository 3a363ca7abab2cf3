/*
 * Turns users and groups into ordered (field name, text) pairs and compares or filters those pairs
 * to build preview lines. ShownFieldsOf is the single source of field order and text. FieldChanges
 * runs two records through it and keeps the entries whose text differs; FieldsSent keeps the
 * non-empty entries of one record. A user's groups also get a second comparison by external id,
 * because a group can change while its name text stays the same.
 */
#include "sync/preview_diff.h"

#include <map>

namespace vl {
namespace {

std::string truth(bool b) { return b ? "true" : "false"; }

// The addresses or numbers; every contact the directory gives is of type
// "other" and primary, so those would only repeat themselves.
std::string contactsText(const NullableList<Contact>& list) {
  std::string out;
  if (!list) return out;
  for (const Contact& c : *list) {
    // Empty values are skipped before the separator test, so values "", "a@x", "" give "a@x" with
    // no stray commas; a null list also gives "".
    if (c.Value.empty()) continue;
    if (!out.empty()) out += ", ";
    out += c.Value;
  }
  return out;
}

std::string groupsText(const NullableList<Shared<Group>>& list) {
  std::string out;
  if (!list) return out;
  for (const Group& g : *list) {
    if (!out.empty()) out += ", ";
    // A group without a display name is listed by its external id, so an unnamed group still shows
    // up.
    out += g.DisplayName.empty() ? g.ExternalId : g.DisplayName;
  }
  return out;
}

// Groups in both lists (by external id) whose own details differ.
std::string changedGroups(const NullableList<Shared<Group>>& cached, const NullableList<Shared<Group>>& sent) {
  if (!cached || !sent) return "";
  std::map<std::string, const Group*> before;
  for (const Group& g : *cached) before[g.ExternalId] = &g;
  std::string out;
  for (const Group& g : *sent) {
    auto it = before.find(g.ExternalId);
    // A sent group with no cached counterpart is new, not changed, and is skipped, as is one that
    // HashesLike calls alike.
    if (it == before.end() || it->second->HashesLike(g)) continue;
    if (!out.empty()) out += ", ";
    out += g.DisplayName.empty() ? g.ExternalId : g.DisplayName;
  }
  return out;
}

std::vector<PreviewField> differing(const ShownFields& before, const ShownFields& after) {
  std::vector<PreviewField> out;
  // Both sides come from the same ShownFieldsOf overload, so they have the same length and order,
  // and the bound on both sizes only guards the index; the field name is taken from `after`.
  for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
    if (before[i].second != after[i].second) out.push_back({after[i].first, before[i].second, after[i].second});
  }
  return out;
}

std::vector<PreviewField> withValues(const ShownFields& fields) {
  std::vector<PreviewField> out;
  for (const auto& [name, text] : fields) {
    if (!text.empty()) out.push_back({name, "", text});
  }
  return out;
}

bool hasEmail(const User& user) {
  if (!user.Emails) return false;
  for (const Contact& c : *user.Emails) {
    if (!c.Value.empty()) return true;
  }
  return false;
}

}  // namespace

ShownFields ShownFieldsOf(const User& u) {
  return {{"userName", u.UserName},
          {"name.givenName", u.Name.GivenName},
          {"name.familyName", u.Name.FamilyName},
          {"name.formatted", u.Name.Formatted},
          {"emails", contactsText(u.Emails)},
          {"phoneNumbers", contactsText(u.PhoneNumbers)},
          {"active", truth(u.Active)},
          {"groups", groupsText(u.Groups)}};
}

ShownFields ShownFieldsOf(const Group& g) {
  return {{"displayName", g.DisplayName}, {"description", g.Description}, {"device", truth(g.Device)}};
}

std::vector<PreviewField> FieldChanges(const User& cached, const User& sent) {
  std::vector<PreviewField> out = differing(ShownFieldsOf(cached), ShownFieldsOf(sent));
  // "groups" is the last shown user field, so when its text differs it is the last entry of `out`.
  const bool groupsListed = !out.empty() && out.back().Field == "groups";
  if (std::string changed = changedGroups(cached.Groups, sent.Groups); !changed.empty()) {
    // Example: cached and sent both read "A, B", but group B's description changed. No "groups"
    // entry exists yet, so one with old and new both "A, B" is added, and New becomes "A, B
    // (changed: B)". If the names differ too, the existing entry is extended instead.
    if (!groupsListed) {
      const std::string names = groupsText(sent.Groups);
      out.push_back({"groups", names, names});
    }
    out.back().New += " (changed: " + changed + ")";
  }
  if (out.empty()) out.push_back({kOtherChangesField, "", kOtherChangesText});
  return out;
}

std::vector<PreviewField> FieldChanges(const Group& cached, const Group& sent) {
  std::vector<PreviewField> out = differing(ShownFieldsOf(cached), ShownFieldsOf(sent));
  if (out.empty()) out.push_back({kOtherChangesField, "", kOtherChangesText});
  return out;
}

std::vector<PreviewField> FieldsSent(const User& sent) { return withValues(ShownFieldsOf(sent)); }
std::vector<PreviewField> FieldsSent(const Group& sent) { return withValues(ShownFieldsOf(sent)); }

std::vector<std::string> UserWarnings(const User& user) {
  std::vector<std::string> out;
  if (user.UserName.empty()) out.push_back(kNoUserNameWarning);
  if (!hasEmail(user)) out.push_back(kNoEmailWarning);
  return out;
}

}  // namespace vl
