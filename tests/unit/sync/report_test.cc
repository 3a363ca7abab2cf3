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
    EXPECT_EQ(csvFieldNeedsQuotes(c.field), c.written != c.field) << c.name;
  }
}

TEST(ReportCsvTest, RecordsJoinFieldsWithCommasAndEndInCRLF) {
  EXPECT_EQ(csvRecord({"type", "adID", "vornID", "name", "uniqueName"}), "type,adID,vornID,name,uniqueName\r\n");
  EXPECT_EQ(csvRecord({"user", "", "7", "Doe, Jane", " x"}), "user,,7,\"Doe, Jane\",\" x\"\r\n");
  EXPECT_EQ(csvRecord({"", ""}), ",\r\n");
}

}  // namespace
}  // namespace vl
