// Codec throughput as a sync run uses it: users with two e-mails and three
// groups encoded to JSON (cache writes), decoded back (cache listing) and
// hashed (change detection).
// Usage: codec_bench [users, default 20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/hash.h"
#include "codec/json.h"
#include "data/users.h"

namespace {

// Each user i gets distinct ids (Id 100000 + i) and names; the two e-mails, the empty phone list
// and the three shared groups keep every user the same shape, and the group names carry &, < and >
// characters.
vl::User MakeUser(int i) {
  vl::User u;
  u.Id = 100000 + i;
  u.ExternalId = "00112233445566778899aabbccdd" + std::to_string(1000 + i);
  u.Active = true;
  u.UserName = "user" + std::to_string(i) + "@example.org";
  u.Name = {"Family" + std::to_string(i), "Given", "Given Family" + std::to_string(i)};
  u.Emails = std::vector<vl::Contact>{{u.UserName, "work", true}, {"alt" + u.UserName, "home", false}};
  u.PhoneNumbers = std::vector<vl::Contact>{};
  std::vector<vl::Group> groups(3);
  for (int g = 0; g < 3; ++g) {
    groups[g].Id = g + 1;
    groups[g].ExternalId = "ffeeddccbbaa99887766554433221" + std::to_string(g);
    groups[g].DisplayName = "Group & Co <" + std::to_string(g) + ">";
    groups[g].DistinguishedName = "CN=Group" + std::to_string(g) + ",OU=Groups,DC=example,DC=org";
    // Members is made present but empty, so each group's member set is encoded as an empty value
    // rather than left absent.
    groups[g].Members.emplace();
  }
  u.Groups.emplace(groups.begin(), groups.end());
  return u;
}

// Calls f once and returns the wall time it took, in seconds, on the steady clock.
template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::vector<vl::User> users;
  users.reserve(n);
  for (int i = 0; i < n; ++i) users.push_back(MakeUser(i));

  // The texts are sized before timing so the encode loop only assigns; their bytes are summed
  // after, outside the timed part.
  std::vector<std::string> texts(n);
  size_t bytes = 0;
  const double enc = Seconds([&] {
    for (int i = 0; i < n; ++i) texts[i] = vl::json::Encode(users[i]);
  });
  for (const auto& t : texts) bytes += t.size();

  int failures = 0;
  // Each text decodes into a fresh User that is thrown away; only failures are kept, for the exit
  // code.
  const double dec = Seconds([&] {
    for (int i = 0; i < n; ++i) {
      vl::User u;
      if (!vl::json::Decode(texts[i], u)) ++failures;
    }
  });

  size_t hashLen = 0;
  // The digest lengths are summed so the exit check can see that every hash came out.
  const double hash = Seconds([&] {
    for (int i = 0; i < n; ++i) hashLen += vl::createHash(users[i]).size();
  });

  std::printf("users: %d, JSON bytes each: %zu, decode failures: %d\n", n, bytes / n, failures);
  std::printf("encode: %.0f users/s (%.1f MB/s)\n", n / enc, bytes / enc / 1e6);
  std::printf("decode: %.0f users/s (%.1f MB/s)\n", n / dec, bytes / dec / 1e6);
  std::printf("hash:   %.0f users/s\n", n / hash);
  // Success needs no decode failure and a 28-character hash for every user: with n = 20000,
  // hashLen must be 560000.
  return failures == 0 && hashLen == size_t(n) * 28 ? 0 : 1;
}
