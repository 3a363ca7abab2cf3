/*
 * Builds the snapshot of cloud groups and users whose external ids match the directory or a stored
 * suspension, and writes it as a CSV file. GetVornUserData reads the cloud, the directory and the
 * suspensions in turn, fails on the first unreadable source, and then filters the cloud records.
 * VornDataReport takes that snapshot and appends header, group and user records through
 * writeRecord, which keeps the file on record boundaries. The confirmation words come from the
 * filtered counts.
 */
#include "sync/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "base/time.h"
#include "cloud/objects.h"
#include "codec/print.h"
#include "data/sync_config.h"
#include "directory/objects.h"
#include "log/log.h"
#include "sync/snapshot.h"

namespace vl {
namespace {

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? std::string(env) : std::string("/tmp");
}

std::string adHost(const SyncConfig& config) {
  return config.ADConnParams.Host + ":" + config.ADConnParams.Port;
}

// The code point at the start of `s` (UTF-8), or -1 when it does not decode.
int32_t firstRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return -1;
  if (b(0) < 0x80) return b(0);
  // The lead byte gives the sequence length: 0xC0–0xDF two bytes, 0xE0–0xEF three, 0xF0 and up
  // four. A continuation byte (0x80–0xBF) as lead gives n == 0 and so -1, as does a string shorter
  // than n.
  size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return -1;
  // The lead keeps its low 7 - n bits, then each continuation byte adds six. "\xC2\xA0" gives 0xC2
  // & 0x1F = 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  int32_t r = b(0) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return r;
}

// Unicode white space (the White_Space property).
bool isSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Appends one record at `*end`; a record written only in part is cut off
// again, so the file always ends on a record boundary.
Status writeRecord(int fd, std::string_view data, off_t* end, const std::string& path) {
  off_t at = *end;
  // Writes at an explicit offset, advances `at` over partial writes and retries on EINTR; `*end`
  // moves only once the whole record is written.
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error err = Error::FromErrno(errno, "write " + path);
      // Bytes already written for this record are cut back to `*end`, so the next record starts
      // where this one would have.
      if (at != *end) (void)::ftruncate(fd, *end);
      return Fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  *end = at;
  return Ok();
}

}  // namespace

bool csvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first character's white space matters. It is decoded as UTF-8, so a leading no-break
  // space is caught as well as an ASCII blank; an undecodable start (-1) is not white space.
  return isSpace(firstRune(field));
}

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!csvFieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    // Example: `say "hi"` becomes `"say ""hi"""`, and `a\nb` becomes `"a\r\nb"`; fields needing no
    // quotes are copied unchanged.
    for (char c : f) {
      if (c == '"') out += "\"\"";
      else if (c == '\n') out += "\r\n";
      else out += c;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

std::string csvSafeCell(std::string value) {
  // The prefix is added before csvRecord decides on quoting. So "-5" is written as '-5, and a
  // leading tab no longer makes the field begin with white space.
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    value.insert(value.begin(), '\'');
  }
  return value;
}

std::string reportGroupRecord(const Group& group, const std::string& distinguishedName) {
  // Columns follow the header in VornDataReport: type, adID (external id), vornID (cloud numeric
  // id), name, uniqueName (here the distinguished name), and deleteAfter, which is empty for
  // groups.
  return csvRecord({"group", csvSafeCell(group.ExternalId), std::to_string(group.Id), csvSafeCell(group.DisplayName),
                    csvSafeCell(distinguishedName), ""});
}

std::string reportUserRecord(const User& user, const Suspension* suspended) {
  return csvRecord({"user", csvSafeCell(user.ExternalId), std::to_string(user.Id), csvSafeCell(user.Name.Formatted),
                    csvSafeCell(user.UserName), suspended ? suspended->DeleteAfter.UTC().Format() : ""});
}

std::string RemovalConfirmation(int64_t groups, int64_t users) {
  // Only exactly one is singular: (1, 22) gives "remove 1 group and 22 users", and (0, 0) gives
  // "remove 0 groups and 0 users".
  return Sprintf("remove %lld group%s and %lld user%s", static_cast<long long>(groups), groups == 1 ? "" : "s",
                 static_cast<long long>(users), users == 1 ? "" : "s");
}

bool RemovalConfirmed(std::string_view typed, int64_t groups, int64_t users) {
  // Words in lower case, one blank between them.
  std::string words;
  for (char c : typed) {
    const auto u = static_cast<unsigned char>(c);
    // Each run of white-space bytes becomes one blank, with none at the start because `words` is
    // still empty, and letters are lowered byte by byte. So "  Remove 2  GROUPS and 22 users\n"
    // reduces to "remove 2 groups and 22 users" once the trailing blank is dropped.
    if (std::isspace(u)) {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words += static_cast<char>(std::tolower(u));
    }
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  return words == RemovalConfirmation(groups, users);
}

Result<UserData> GetVornUserData(ServiceData& service) {
  const SyncConfig config = LoadSyncConfig(service.config);
  const RequestContext ctx{.Config = &service.config};

  // A read that fails is an error, never an empty part: "nothing to remove"
  // must not stand in for "could not look".
  VornListing<Group> groups = GetVornGroups(config.VornConnParams, ctx);
  if (!groups.Outcome) {
    const std::string cause = groups.Outcome.error().Text();
    Log(kError, Sprintf("Could not load Vorn Groups for Vorn UserData: %s", cause.c_str()), Echo::kFileOnly);
    return Fail(Error("Could not read the groups in Vorn: " + cause, groups.Outcome.error().Kind()));
  }
  VornListing<User> users = GetVornUsers(config.VornConnParams, ctx);
  if (!users.Outcome) {
    const std::string cause = users.Outcome.error().Text();
    Log(kError, Sprintf("Could not load Vorn Users for Vorn UserData: %s", cause.c_str()), Echo::kFileOnly);
    return Fail(Error("Could not read the users in Vorn: " + cause, users.Outcome.error().Kind()));
  }
  // One read of the directory answers both its groups and its users.
  const DirectorySnapshot dir = ReadDirectory(config);
  if (!dir.Outcome) {
    const std::string cause = dir.Outcome.error().Text();
    Log(kError, Sprintf("Could not load Directory Users for setting up Vorn UserData: %s", cause.c_str()), Echo::kFileOnly);
    return Fail(Error("Could not read the directory (AD/LDAP): " + cause, dir.Outcome.error().Kind()));
  }
  std::map<std::string, Group> adGroups = dir.GroupsByExtId();
  // Without user ids from the directory the set is empty, and then only suspended users are kept
  // below.
  const std::set<std::string> adUsers = dir.UserIds().value_or(std::set<std::string>{});
  // Suspended users left the directory but are still the program's: the
  // removal deletes them, so they are reported, with their deletion date.
  auto suspended = ListSuspensions(service.store);
  if (!suspended) {
    Log(kError, "Could not read the suspended users for Vorn UserData: " + suspended.error().Text(), Echo::kFileOnly);
    return Fail(Error("Could not read the suspended users: " + suspended.error().Text(), suspended.error().Kind()));
  }

  // Groups are kept only when their external id names a directory group, and users when it names a
  // directory user or a suspension. Suspensions are kept only for users still kept, so Suspended
  // covers VornUsers alone.
  std::erase_if(groups.Items, [&](const auto& kv) { return !adGroups.contains(kv.first); });
  std::erase_if(users.Items,
                [&](const auto& kv) { return !adUsers.contains(kv.first) && !suspended->contains(kv.first); });
  std::erase_if(*suspended, [&](const auto& kv) { return !users.Items.contains(kv.first); });

  UserData data;
  // The directory counts are of the whole directory listing and the cloud counts are of the
  // filtered records. The confirmation words use the cloud counts, so they match what the report
  // lists.
  data.ADGroupCount = static_cast<int64_t>(adGroups.size());
  data.ADUserCount = static_cast<int64_t>(adUsers.size());
  data.VornGroupCount = static_cast<int64_t>(groups.Items.size());
  data.VornUserCount = static_cast<int64_t>(users.Items.size());
  data.VornGroups = std::move(groups.Items);
  data.VornUsers = std::move(users.Items);
  data.ADGroups = std::move(adGroups);
  data.Suspended = std::move(*suspended);
  data.ADHost = adHost(config);
  data.ADBaseDN = config.ADConnParams.BaseDN;
  data.Confirmation = RemovalConfirmation(data.VornGroupCount, data.VornUserCount);
  return data;
}

UserData GetVornDataAsInterface(const ConfigFile& configFile) {
  const SyncConfig config = LoadSyncConfig(configFile);
  UserData data;
  data.ADHost = adHost(config);
  data.ADBaseDN = config.ADConnParams.BaseDN;
  return data;
}

Result<std::string> VornDataReport(ServiceData& serviceData) {
  // The data first: no file is made for a report that could not be read.
  const Result<UserData> data = GetVornUserData(serviceData);
  if (!data) {
    Log(kError, "Could not load the data of the Vorn Data Report: " + data.error().Text(), Echo::kFileOnly);
    return Fail(data.error());
  }

  const std::string name = Sprintf("%s_%s.csv", "VornDataReport", Time::NowUTC().Format().c_str());
  // mkostemp replaces the trailing XXXXXX in `path` in place, so `path` holds the created file's
  // name, which is returned or unlinked on failure.
  std::string path = tempDir() + "/" + name + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    const Error err = Error::FromErrno(errno, "create " + tempDir() + "/" + name);
    Log(kError, "Could not create Vorn Data Report file", Echo::kFileOnly);
    return Fail(err);
  }
  auto fail = [&](const Error& err) -> Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  };

  off_t end = 0;
  if (auto st = writeRecord(fd, csvRecord({"type", "adID", "vornID", "name", "uniqueName", "deleteAfter"}), &end, path); !st) {
    Log(kError, "Could not write column names to Vorn Data Report file", Echo::kFileOnly);
    return fail(st.error());
  }

  for (const auto& [externalId, group] : data->VornGroups) {
    auto ad = data->ADGroups.find(externalId);
    if (ad == data->ADGroups.end()) continue;
    // A record that fails is logged and dropped; writeRecord has already cut off its partial
    // bytes, so later records still follow whole ones.
    if (!writeRecord(fd, reportGroupRecord(group, ad->second.DistinguishedName), &end, path)) {
      Log(kError, Sprintf("Could not write group data to Vorn Data Report file: %s", FormatV(group).c_str()), Echo::kFileOnly);
    }
  }
  for (const auto& [externalId, user] : data->VornUsers) {
    auto s = data->Suspended.find(externalId);
    if (!writeRecord(fd, reportUserRecord(user, s == data->Suspended.end() ? nullptr : &s->second), &end, path)) {
      Log(kError, Sprintf("Could not write user data to Vorn Data Report file: %s", FormatV(user).c_str()), Echo::kFileOnly);
    }
  }
  if (::close(fd) != 0) {
    const Error err = Error::FromErrno(errno, "close " + path);
    ::unlink(path.c_str());
    return Fail(err);
  }
  return path;
}

}  // namespace vl
