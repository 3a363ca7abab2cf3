// A private OpenLDAP directory for tests and benchmarks: the Debian slapd
// binary run from a folder of its own (configuration, mdb database, TLS
// material, log), on free loopback ports, never the system's directory.
//
// Shape: suffix "dc=example,dc=com"; the sync base DN "ou=corp,dc=example,dc=com"
// holds "ou=people" (objectClass "user") and "ou=groups" (objectClass
// "group"); the bind account lives outside it under "ou=service"; one real
// user lives outside it under "ou=partners". Entries carry a random 16-byte
// "objectGUID" and "userAccountControl" (schema tests/fixtures/ldap/ad-like.schema).
// The server certificate is signed by one test CA per process (CaFile()).
// Like Active Directory, a search without the paged control stops at 1,000
// entries (size limit exceeded) while a paged search returns everything.
//
// Seed data is generated in code (DirectorySeed) and bulk loaded with
// slapadd before the server starts; Model() describes what was loaded so
// tests compare against it. Not thread-safe; one fixture per test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace vl {
struct ADConnParams;
}  // namespace vl

namespace vl::testing {

struct DirectorySeed {
  int users = 20;    // generated users "cn=User 00001" ... under ou=people
  int groups = 3;    // generated groups "cn=Group 001" ... under ou=groups
  // 0: user i is in group ((i-1) mod groups)+1 and every fifth user in the
  // next group too. k > 0: every user is in k groups, spread evenly.
  int groupsPerUser = 0;
  uint32_t seed = 1; // random GUIDs
  // The fixed edge-case entries (see SlapdSpecials in slapd.cc): a user in
  // no group, a nested group, a member outside the base DN, a member DN
  // spelled with other escaping and type case, two users without GUID, a
  // non-user member, a dangling member DN, a UTF-8 name.
  bool specialCases = true;
  std::string extraLdif;  // appended to the generated LDIF verbatim
  std::string bindPassword;  // of the bind account; "" is Slapd::BindPassword()
};

struct SeededUser {
  std::string dn;       // as slapd returns it
  std::string guidHex;  // lowercase hex of objectGUID, "" when it has none
  std::string cn, sn, givenName, displayName, mail, mobile, sam, upn;
  int64_t uac = 512;
  bool inBase = true;  // under the sync base DN
};

struct SeededGroup {
  std::string dn;
  std::string guidHex;
  std::string cn, description;
  std::vector<std::string> members;  // "member" values as loaded
};

struct DirectoryModel {
  std::vector<SeededUser> users;
  std::vector<SeededGroup> groups;
  size_t ldifBytes = 0;
  const SeededUser* UserByCn(const std::string& cn) const;
  const SeededGroup* GroupByCn(const std::string& cn) const;
};

// Builds the LDIF and the model for a seed. The one source of seed data:
// the fixture loads it, and scripts/dev-directory loads what the seed-ldif
// tool (tests/seed_ldif.cc) prints.
std::string BuildSeedLdif(const DirectorySeed& seed, DirectoryModel* model);

class Slapd {
 public:
  struct Options {
    DirectorySeed seed;
    // Names in the server certificate's subjectAltName (IP addresses become
    // IP entries). Empty: localhost, this machine's host name, 127.0.0.1.
    std::vector<std::string> certNames;
    // Size limit for searches without the paged control.
    int sizeLimit = 1000;
  };

  // dir: a private, existing folder (usually a TempDir) that outlives the
  // fixture. Nothing is written before Start().
  explicit Slapd(std::string dir);
  Slapd(std::string dir, Options opts);
  ~Slapd();  // Stop()
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Writes configuration and certificates, seeds the database and starts the
  // server. Answers "" or what went wrong (with slapd's own output).
  std::string Start();
  // Stops the server (SIGTERM, then SIGKILL). Harmless when not running.
  void Stop();
  bool Running();

  const std::string& Host() const { return host_; }  // "localhost"
  int LdapPort() const { return ldapPort_; }
  int LdapsPort() const { return ldapsPort_; }
  // Points `p` at this server: its host and plain LDAP port, no encryption
  // (the three methods listed), the admin bind and the base DN.
  void FillConnParams(ADConnParams& p) const;
  std::string LdapUri() const;   // ldap://127.0.0.1:port
  static std::string Suffix() { return "dc=example,dc=com"; }
  static std::string BaseDN() { return "ou=corp,dc=example,dc=com"; }
  static std::string BindDN() { return "cn=vornlink-sync,ou=service,dc=example,dc=com"; }
  static std::string BindPassword() { return "Sync-Passw0rd"; }
  std::string RootDN() const { return "cn=admin," + Suffix(); }
  const std::string& RootPassword() const { return rootPassword_; }
  // The test CA (one per process, shared by every fixture).
  static std::string CaFile();
  const DirectoryModel& Model() const { return model_; }

  // Environment that makes a child process (vornlink) trust the test CA.
  std::map<std::string, std::string> ClientEnv() const;
  // Makes libldap in this process trust the test CA (the global default that
  // every new connection, and its own TLS context, inherits).
  void TrustCaInProcess() const;

  // Applies an LDIF of changes (ldapmodify as the root DN). Answers "" or
  // the tool's error output.
  std::string Modify(const std::string& ldif) const;
  // Renames `dn` to `newRdn` (ldapmodrdn as the root DN, old RDN value
  // removed). Answers "" or the tool's error output.
  std::string ModRdn(const std::string& dn, const std::string& newRdn) const;

 private:
  std::string writeConfig();
  std::string makeCertificates();
  // Whether `uri` is served by this server (binds as its root DN).
  bool answersAsRoot(const std::string& uri) const;

  std::string dir_;
  Options opts_;
  std::string host_ = "localhost";
  std::string rootPassword_;
  int ldapPort_ = 0;
  int ldapsPort_ = 0;
  DirectoryModel model_;
  std::unique_ptr<Child> child_;
};

}  // namespace vl::testing
