#include "sync/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "base/time.h"
#include "cloud/objects.h"
#include "data/print.h"
#include "data/sync_config.h"
#include "directory/objects.h"
#include "log/log.h"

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
  size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return -1;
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
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error err = Error::FromErrno(errno, "write " + path);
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

UserData GetVornUserData() {
  const SyncConfig config = LoadSyncConfig();

  VornListing<Group> groups = GetVornGroups(config.VornConnParams);
  if (!groups.Outcome) {
    Log(kError, Sprintf("Could not load Vorn Groups for Vorn UserData: %s", groups.Outcome.error().Text().c_str()), false);
  }
  VornListing<User> users = GetVornUsers(config.VornConnParams);
  if (!users.Outcome) {
    Log(kError, Sprintf("Could not load Vorn Users for Vorn UserData: %s", users.Outcome.error().Text().c_str()), false);
  }
  std::map<std::string, Group> adGroups = getADGroupListExtID();
  std::map<std::string, User> adUsers;
  if (auto all = GetAllDirectoryUsersAsMap(config); all) {
    adUsers = std::move(*all);
  } else {
    Log(kError,
        Sprintf("Could not load Directory Users for setting up Vorn UserData: %s", all.error().Text().c_str()),
        false);
  }

  std::erase_if(groups.Items, [&](const auto& kv) { return !adGroups.contains(kv.first); });
  std::erase_if(users.Items, [&](const auto& kv) { return !adUsers.contains(kv.first); });

  UserData data;
  data.ADGroupCount = static_cast<int64_t>(adGroups.size());
  data.ADUserCount = static_cast<int64_t>(adUsers.size());
  data.VornGroupCount = static_cast<int64_t>(groups.Items.size());
  data.VornUserCount = static_cast<int64_t>(users.Items.size());
  data.VornGroups = std::move(groups.Items);
  data.VornUsers = std::move(users.Items);
  data.ADGroups = std::move(adGroups);
  data.ADHost = adHost(config);
  data.ADBaseDN = config.ADConnParams.BaseDN;
  return data;
}

UserData GetVornDataAsInterface() {
  const SyncConfig config = LoadSyncConfig();
  UserData data;
  data.ADHost = adHost(config);
  data.ADBaseDN = config.ADConnParams.BaseDN;
  return data;
}

Result<std::string> VornDataReport() {
  const std::string name = Sprintf("%s_%s.csv", "VornDataReport", Time::NowUTC().Format().c_str());
  std::string path = tempDir() + "/" + name + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    const Error err = Error::FromErrno(errno, "create " + tempDir() + "/" + name);
    Log(kError, "Could not create Vorn Data Report file", false);
    return Fail(err);
  }
  auto fail = [&](const Error& err) -> Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  };

  off_t end = 0;
  if (auto st = writeRecord(fd, csvRecord({"type", "adID", "vornID", "name", "uniqueName"}), &end, path); !st) {
    Log(kError, "Could not write column names to Vorn Data Report file", false);
    return fail(st.error());
  }

  const UserData data = GetVornUserData();
  for (const auto& [externalId, group] : data.VornGroups) {
    auto ad = data.ADGroups.find(externalId);
    if (ad == data.ADGroups.end()) continue;
    const std::string rec = csvRecord(
        {"group", group.ExternalId, std::to_string(group.Id), group.DisplayName, ad->second.DistinguishedName});
    if (!writeRecord(fd, rec, &end, path)) {
      Log(kError, Sprintf("Could not write group data to Vorn Data Report file: %s", FormatV(group).c_str()), false);
    }
  }
  for (const auto& [externalId, user] : data.VornUsers) {
    const std::string rec =
        csvRecord({"user", user.ExternalId, std::to_string(user.Id), user.Name.Formatted, user.UserName});
    if (!writeRecord(fd, rec, &end, path)) {
      Log(kError, Sprintf("Could not write user data to Vorn Data Report file: %s", FormatV(user).c_str()), false);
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
