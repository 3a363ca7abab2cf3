/*
 * Checks the CSV report writer: how one field is quoted, how fields join into a record ending in
 * CR LF, how values that start like a formula are written in user and group records, how a
 * suspended user's deletion time is written, and how the removal confirmation phrase is built and
 * matched. The quoting table goes through both csvRecord and csvFieldNeedsQuotes, so these two
 * functions must agree on every case.
 */
#include "sync/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl {
namespace {

struct CsvCase {
  const char* name;
  std::string field;
  std::string written;  // as one field of a record, without the CR LF
};

TEST(ReportCsvTest, FieldQuoting) {
  const std::vector<CsvCase> cases = {
      {"plain", "abc", "abc"},
      {"empty is never quoted", "", ""},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"lone quote", "\"", "\"\"\"\""},
      {"LF becomes CR LF", "a\nb", "\"a\r\nb\""},
      {"CR stays", "a\rb", "\"a\rb\""},
      {"CR LF keeps its CR", "a\r\nb", "\"a\r\r\nb\""},
      {"leading blank", " a", "\" a\""},
      {"leading tab", "\ta", "\"\ta\""},
      {"leading no-break space", "\xC2\xA0" "a", "\"\xC2\xA0" "a\""},
      {"leading ideographic space", "\xE3\x80\x80" "a", "\"\xE3\x80\x80" "a\""},
      {"trailing blank", "a ", "a "},
      {"inner blank", "a b", "a b"},
      {"backslash dot", "\\.", "\"\\.\""},
      {"backslash dot and more", "\\.x", "\\.x"},
      {"backslash alone", "\\", "\\"},
      {"non-breaking letter", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"invalid UTF-8 start", "\xFF" "a", "\xFF" "a"},
      {"markup", "<b>x</b>", "<b>x</b>"},
      {"semicolon", "a;b", "a;b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csvRecord({c.field}), c.written + "\r\n") << c.name;
    // A field needs quotes exactly when its written form differs from its input. For example, "a "
    // and "\\.x" are written unchanged, so they must report false. "\\." on its own is quoted, so
    // it must report true.
    EXPECT_EQ(csvFieldNeedsQuotes(c.field), c.written != c.field) << c.name;
  }
}

TEST(ReportCsvTest, RecordsJoinFieldsWithCommasAndEndInCRLF) {
  EXPECT_EQ(csvRecord({"type", "adID", "vornID", "name", "uniqueName"}), "type,adID,vornID,name,uniqueName\r\n");
  // Empty fields leave adjacent commas with nothing between them. Only the fields that need it are
  // quoted: "Doe, Jane" for its comma, " x" for its leading blank.
  EXPECT_EQ(csvRecord({"user", "", "7", "Doe, Jane", " x"}), "user,,7,\"Doe, Jane\",\" x\"\r\n");
  EXPECT_EQ(csvRecord({"", ""}), ",\r\n");
}

// A value a spreadsheet program would run as a formula is written as text,
// in whichever cell of a group or user record it comes.
TEST(ReportCsvTest, FormulaLikeValuesAreWrittenAsText) {
  struct Case {
    const char* name;
    std::string value;
    std::string cell;  // as written, without the separators
  };
  // The formula prefix and CSV quoting combine. A value starting with "=" that holds quotes is
  // prefixed with ' and then quoted, with its quotes doubled. "\r=1" is prefixed and then quoted
  // because of its CR. " =1" is only quoted, because its first character is a blank.
  const std::vector<Case> cases = {
      {"equals", "=HYPERLINK(\"http://evil.example\",\"x\")", "\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\""},
      {"plus", "+1+2", "'+1+2"},
      {"minus", "-2+3", "'-2+3"},
      {"at", "@SUM(A1)", "'@SUM(A1)"},
      {"tab", "\t=1", "'\t=1"},
      {"carriage return", "\r=1", "\"'\r=1\""},
      {"plain", "Jane Doe", "Jane Doe"},
      {"inner equals", "a=b", "a=b"},
      {"empty", "", ""},
      {"leading blank stays quoted, not prefixed", " =1", "\" =1\""},
  };
  for (const auto& c : cases) {
    User user;
    user.ExternalId = "ab01";
    user.Id = 7;
    user.Name.Formatted = c.value;
    user.UserName = c.value;
    // The user record's cells are: type, external id, id, formatted name, user name, then an empty
    // last cell. Both name cells carry the test value, so each is checked.
    EXPECT_EQ(reportUserRecord(user), "user,ab01,7," + c.cell + "," + c.cell + ",\r\n") << c.name;
    Group group;
    group.ExternalId = c.value;
    group.Id = 3;
    group.DisplayName = c.value;
    // The value fills the group's external id, its display name and the second argument, so three
    // cells must show the same written form.
    EXPECT_EQ(reportGroupRecord(group, c.value), "group," + c.cell + ",3," + c.cell + "," + c.cell + ",\r\n")
        << c.name;
  }
}

// A suspended user's record ends with its deletion date, in UTC whatever
// zone the date was taken in.
TEST(ReportRecordTest, ASuspendedUserCarriesItsDeletionDate) {
  User user;
  user.ExternalId = "ab01";
  user.Id = 7;
  user.UserName = "ann@example.com";
  Suspension s;
  s.DeleteAfter = Time(1800000000, 0, 3600);
  // The time was built with a nonzero third argument, yet the written date ends in Z, so that
  // offset never appears in the output.
  EXPECT_EQ(reportUserRecord(user, &s), "user,ab01,7,,ann@example.com,2027-01-15T08:00:00Z\r\n");
}

TEST(ReportConfirmationTest, WordsNameTheCounts) {
  EXPECT_EQ(RemovalConfirmation(2, 22), "remove 2 groups and 22 users");
  EXPECT_EQ(RemovalConfirmation(1, 1), "remove 1 group and 1 user");
  // Only a count of exactly 1 takes the singular; 0 takes the plural.
  EXPECT_EQ(RemovalConfirmation(0, 0), "remove 0 groups and 0 users");
  struct Case {
    const char* typed;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"remove 2 groups and 22 users", true},
      {"  Remove 2  GROUPS and\t22 users ", true},
      {"", false},
      {"remove", false},
      {"remove 2 groups and 21 users", false},
      {"remove 3 groups and 22 users", false},
      {"remove 2 groups and 22 users now", false},
      {"remove 2 groups and 022 users", false},
      {"yes", false},
  };
  // Case differs, blanks and tabs repeat, and the ends are padded in the accepted input, yet it
  // still matches. A different count, extra words or a leading zero all fail.
  for (const auto& c : cases) EXPECT_EQ(RemovalConfirmed(c.typed, 2, 22), c.confirmed) << c.typed;
}

}  // namespace
}  // namespace vl
