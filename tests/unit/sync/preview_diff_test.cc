// The preview's view of one record: which fields it names as changing and
// how their values read, the fields of a creation, and the warning lines.
#include "sync/preview_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vl {
namespace {

// Builds a group with only the fields these tests compare. Description defaults to empty, so two
// groups built with the same id and name differ only when one of them is given a description.
Group DiffGroup(const std::string& ext, const std::string& name, const std::string& description = "") {
  Group g;
  g.ExternalId = ext;
  g.DisplayName = name;
  g.Description = description;
  return g;
}

// Every case starts from this user. Its single phone entry has an empty value, so a creation lists
// no phone number, and adding one reads as a change from "" to "+1 555".
User DiffUser() {
  User u;
  u.ExternalId = "u1";
  u.Active = true;
  u.UserName = "ann@example.com";
  u.Name = {"Lee", "Ann", "Ann Lee"};
  u.Emails = std::vector<Contact>{{"ann@example.com", "other", true}};
  u.PhoneNumbers = std::vector<Contact>{{"", "other", true}};
  u.Groups = std::vector<Shared<Group>>{DiffGroup("g1", "Staff"), DiffGroup("g2", "Sales")};
  return u;
}

// The expected lists fix the field order. In the second case the lambda sets active before
// givenName, yet name.givenName comes first, so the order comes from FieldChanges and not from the
// order of the edits.
TEST(PreviewDiffTest, UserChangesNameTheFieldsThatDifferInMappingOrder) {
  const struct {
    const char* what;
    std::function<void(User&)> change;
    std::vector<PreviewField> want;
  } cases[] = {
      {"a new address is the unique name and the e-mail",
       [](User& u) {
         u.UserName = "ann.lee@example.com";
         // The unique name and the e-mail change together. Each is reported as its own field, with
         // the same from and to text.
         u.Emails = std::vector<Contact>{{"ann.lee@example.com", "other", true}};
       },
       {{"userName", "ann@example.com", "ann.lee@example.com"},
        {"emails", "ann@example.com", "ann.lee@example.com"}}},
      {"names and the account state",
       [](User& u) {
         u.Active = false;
         u.Name.GivenName = "<b>Anne</b>";
       },
       {{"name.givenName", "Ann", "<b>Anne</b>"}, {"active", "true", "false"}}},
      {"a phone number where there was none",
       [](User& u) { u.PhoneNumbers = std::vector<Contact>{{"+1 555", "other", true}}; },
       {{"phoneNumbers", "", "+1 555"}}},
      {"a group left",
       [](User& u) { u.Groups = std::vector<Shared<Group>>{DiffGroup("g1", "Staff")}; },
       {{"groups", "Staff, Sales", "Staff"}}},
      {"a group's own details changed, its name did not",
       [](User& u) { u.Groups = std::vector<Shared<Group>>{DiffGroup("g1", "Staff"), DiffGroup("g2", "Sales", "EU")}; },
       {{"groups", "Staff, Sales", "Staff, Sales (changed: Sales)"}}},
      {"only a contact's type",
       [](User& u) { u.Emails = std::vector<Contact>{{"ann@example.com", "work", true}}; },
       {{kOtherChangesField, "", kOtherChangesText}}},
  };
  // Each case builds two fresh copies of the baseline, so no change from an earlier case carries
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const User cached = DiffUser();
    User sent = DiffUser();
    // Only the sent copy is altered, so every expected "from" value is the baseline's. When only a
    // contact's type changes, no named field differs, and the change is reported under the
    // catch-all field and text.
    c.change(sent);
    EXPECT_EQ(FieldChanges(cached, sent), c.want);
  }
}

TEST(PreviewDiffTest, GroupChangesAndCreationsShowTheirFields) {
  // A group change lists displayName, then description. An empty description counts as "" on the
  // old side.
  EXPECT_EQ(FieldChanges(DiffGroup("g1", "Staff"), DiffGroup("g1", "All Staff", "everyone")),
            (std::vector<PreviewField>{{"displayName", "Staff", "All Staff"}, {"description", "", "everyone"}}));
  // The creation of a group shows a device field reading "false" even though DiffGroup never sets
  // one. Its empty description is left out.
  EXPECT_EQ(FieldsSent(DiffGroup("g1", "Staff")),
            (std::vector<PreviewField>{{"displayName", "", "Staff"}, {"device", "", "false"}}));
  // A creation shows only the fields with a value: no phone number here.
  EXPECT_EQ(FieldsSent(DiffUser()),
            (std::vector<PreviewField>{{"userName", "", "ann@example.com"},
                                       {"name.givenName", "", "Ann"},
                                       {"name.familyName", "", "Lee"},
                                       {"name.formatted", "", "Ann Lee"},
                                       {"emails", "", "ann@example.com"},
                                       {"active", "", "true"},
                                       {"groups", "", "Staff, Sales"}}));
}

// Warnings come in a fixed order, user name before e-mail. An e-mail list whose only address is
// empty warns exactly as an absent list does.
TEST(PreviewDiffTest, UsersWithoutAUniqueNameOrAnAddressAreWarnedAbout) {
  const struct {
    const char* what;
    std::function<void(User&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"both", [](User&) {}, {}},
      {"no unique name", [](User& u) { u.UserName.clear(); }, {kNoUserNameWarning}},
      {"an empty address", [](User& u) { u.Emails = std::vector<Contact>{{"", "other", true}}; }, {kNoEmailWarning}},
      {"no address list",
       [](User& u) {
         u.UserName.clear();
         u.Emails = std::nullopt;
       },
       {kNoUserNameWarning, kNoEmailWarning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    User u = DiffUser();
    c.change(u);
    EXPECT_EQ(UserWarnings(u), c.want);
  }
}

}  // namespace
}  // namespace vl
