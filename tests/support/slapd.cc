/*
 * Builds and runs a seeded, TLS-enabled OpenLDAP server in a folder of its own for tests.
 * BuildSeedLdif turns a DirectorySeed into LDIF text and a DirectoryModel of what it wrote,
 * drawing GUIDs from an mt19937 seeded with seed.seed, so equal seeds give equal GUIDs.
 * Slapd::Start issues a server certificate from the per-process test CA, writes slapd.conf, bulk
 * loads the LDIF with slapadd only when no database exists yet, and launches slapd as a Child on
 * two fresh loopback ports. Modify and ModRdn run the client tools bound as the root DN.
 */
#include "support/slapd.h"

#include <ldap.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "data/sync_config.h"

namespace vl::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kModuleDir = "/usr/lib/ldap";
constexpr const char* kSchemaDir = "/etc/ldap/schema";

std::string Base64(const std::string& bytes) {
  // Four characters per three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock writes:
  // 16 GUID bytes give 4*6+1 = 25, and resizing to the returned 24 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Two lowercase digits per byte, high nibble first: byte 0xAB gives "ab"; empty input gives "",
  // the guidHex of entries without GUID.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// LDIF SAFE-STRING (RFC 2849); anything else is written base64.
bool LdifSafe(const std::string& v) {
  if (v.empty()) return true;
  // A leading space, colon or less-than sign, a trailing space, or any NUL, CR, LF or non-ASCII
  // byte sends the value to base64, so UTF-8 names and nearly every raw GUID are encoded.
  if (v[0] == ' ' || v[0] == ':' || v[0] == '<' || v.back() == ' ') return false;
  for (unsigned char c : v)
    if (c == 0 || c == '\n' || c == '\r' || c > 127) return false;
  return true;
}

class LdifWriter {
 public:
  void Entry(const std::string& dn) {
    if (!out_.empty()) out_ += "\n";
    Attr("dn", dn);
  }
  void Attr(const std::string& name, const std::string& value) {
    if (LdifSafe(value)) {
      out_ += name + ": " + value + "\n";
    } else {
      out_ += name + ":: " + Base64(value) + "\n";
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string HostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

bool IsIp(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos;
}

// One test CA per process, shared by every fixture, so that trusting it once
// (TrustCaInProcess) covers directories started later. Created on first use.
struct SharedCa {
  std::unique_ptr<TempDir> dir;
  std::string error;
};

const SharedCa& TestCa() {
  // A function-local static is initialised once, even with several threads calling, and never
  // retried: an openssl failure is the error every later caller sees. Its TempDir lives until the
  // program ends.
  static const SharedCa ca = [] {
    SharedCa c;
    c.dir = std::make_unique<TempDir>();
    // A self-signed P-256 CA with an unencrypted key, valid three days, written as ca.key and
    // ca.pem into the CA's folder.
    RunResult r = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj",
                       "/CN=vornlink test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      c.dir->path(), std::chrono::seconds(30));
    if (r.exitCode != 0) c.error = "openssl (CA) failed: " + r.err;
    return c;
  }();
  return ca;
}

}  // namespace

const SeededUser* DirectoryModel::UserByCn(const std::string& cn) const {
  for (const auto& u : users)
    if (u.cn == cn) return &u;
  return nullptr;
}

const SeededGroup* DirectoryModel::GroupByCn(const std::string& cn) const {
  for (const auto& g : groups)
    if (g.cn == cn) return &g;
  return nullptr;
}

std::string BuildSeedLdif(const DirectorySeed& seed, DirectoryModel* model) {
  const std::string suffix = Slapd::Suffix();
  const std::string base = Slapd::BaseDN();
  const std::string people = "ou=people," + base;
  const std::string groupsOu = "ou=groups," + base;
  std::mt19937 rng(seed.seed);
  // Each GUID takes the low byte of 16 successive draws. Draws follow entry order, generated
  // users, then special users, then groups, so changing seed.users also changes every group's
  // GUID.
  auto guid = [&rng] {
    std::string g(16, '\0');
    for (auto& c : g) c = static_cast<char>(rng() & 0xff);
    return g;
  };

  LdifWriter w;
  auto ou = [&w](const std::string& name, const std::string& parent) {
    w.Entry("ou=" + name + "," + parent);
    w.Attr("objectClass", "organizationalUnit");
    w.Attr("ou", name);
  };
  // Entries are written parent before child: the suffix, then ou=service and the bind account,
  // then ou=corp with people and groups below it, then ou=partners.
  w.Entry(suffix);
  w.Attr("objectClass", "dcObject");
  w.Attr("objectClass", "organization");
  w.Attr("dc", "example");
  w.Attr("o", "Example");
  ou("service", suffix);
  w.Entry(Slapd::BindDN());
  w.Attr("objectClass", "person");
  w.Attr("cn", "vornlink-sync");
  w.Attr("sn", "sync");
  w.Attr("userPassword", seed.bindPassword.empty() ? Slapd::BindPassword() : seed.bindPassword);
  ou("corp", suffix);
  ou("people", base);
  ou("groups", base);
  ou("partners", suffix);

  DirectoryModel m;
  // slapd answers DNs in its own pretty form; `dn` is what it answers,
  // `ldifDn` may be spelled otherwise.
  auto addUser = [&](SeededUser u, const std::string& ldifDn, bool withGuid) {
    std::string raw = withGuid ? guid() : "";
    u.guidHex = Hex(raw);
    w.Entry(ldifDn);
    w.Attr("objectClass", "user");
    w.Attr("cn", u.cn);
    w.Attr("sn", u.sn);
    if (!u.givenName.empty()) w.Attr("givenName", u.givenName);
    if (!u.displayName.empty()) w.Attr("displayName", u.displayName);
    if (!u.sam.empty()) w.Attr("sAMAccountName", u.sam);
    if (!u.upn.empty()) w.Attr("userPrincipalName", u.upn);
    if (!u.mail.empty()) w.Attr("mail", u.mail);
    if (!u.mobile.empty()) w.Attr("mobile", u.mobile);
    w.Attr("userAccountControl", std::to_string(u.uac));
    if (withGuid) w.Attr("objectGUID", raw);
    m.users.push_back(std::move(u));
  };
  auto person = [](const std::string& cn, const std::string& sn, const std::string& parent) {
    SeededUser u;
    u.cn = cn;
    u.sn = sn;
    u.dn = "cn=" + cn + "," + parent;
    return u;
  };

  std::vector<SeededGroup> groups;
  for (int j = 1; j <= seed.groups; ++j) {
    SeededGroup g;
    g.cn = Sprintf("Group %03d", j);
    g.dn = "cn=" + g.cn + "," + groupsOu;
    g.description = Sprintf("Generated group %d", j);
    groups.push_back(std::move(g));
  }

  for (int i = 1; i <= seed.users; ++i) {
    SeededUser u = person(Sprintf("User %05d", i), Sprintf("Surname%05d", i), people);
    u.givenName = Sprintf("Given%05d", i);
    u.displayName = u.givenName + " " + u.sn;
    u.sam = Sprintf("user%05d", i);
    u.upn = u.sam + "@example.com";
    // Every tenth user lacks mail and every sixth lacks mobile. uac is 514 for multiples of 7,
    // else 66048 for multiples of 13, else 512; user 91, a multiple of both, gets 514 because 7 is
    // tested first.
    if (i % 10 != 0) u.mail = u.sam + "@example.com";
    if (i % 6 != 0) u.mobile = Sprintf("+1 555 %07d", i);
    u.uac = i % 7 == 0 ? 514 : (i % 13 == 0 ? 66048 : 512);
    if (seed.groups > 0 && seed.groupsPerUser > 0) {
      // k is capped at the group count and a user's groups lie seed.groups / k apart: with 10
      // groups and 3 per user the stride is 3, so user 1 joins indices 0, 3, 6 and user 9 joins 8,
      // 1, 4.
      const int k = std::min(seed.groupsPerUser, seed.groups);
      for (int j = 0; j < k; ++j)
        groups[static_cast<size_t>((i - 1 + j * (seed.groups / k)) % seed.groups)].members.push_back(u.dn);
    } else if (seed.groups > 0) {
      // With 3 groups, user 1 joins index 0, and user 5 joins index 1 plus index 5 % 3 = 2, the
      // group after its own.
      groups[static_cast<size_t>((i - 1) % seed.groups)].members.push_back(u.dn);
      if (i % 5 == 0 && seed.groups > 1) groups[static_cast<size_t>(i % seed.groups)].members.push_back(u.dn);
    }
    // Copied first: passing u.dn beside std::move(u) could read it after the parameter was moved
    // from, as argument evaluation order is unspecified.
    std::string dn = u.dn;
    addUser(std::move(u), dn, true);
  }

  if (seed.specialCases) {
    SeededGroup special;
    special.cn = "Special";
    special.dn = "cn=Special," + groupsOu;
    special.description = "Edge cases";
    SeededGroup nested;
    nested.cn = "Nested";
    nested.dn = "cn=Nested," + groupsOu;
    nested.description = "Member of Special";
    SeededGroup empty;
    empty.cn = "Empty";
    empty.dn = "cn=Empty," + groupsOu;

    SeededUser loner = person("Loner", "Alone", people);
    loner.mail = "loner@example.com";
    loner.sam = "loner";
    addUser(loner, loner.dn, true);

    // Loaded as "cn=Doe\, Jane", answered by slapd as "cn=Doe\2C Jane"; the
    // group names it with a third spelling.
    SeededUser doe = person("Doe, Jane", "Doe", people);
    doe.dn = "cn=Doe\\2C Jane," + people;
    doe.givenName = "Jane";
    doe.mail = "jane.doe@example.com";
    addUser(doe, "cn=Doe\\, Jane," + people, true);
    special.members.push_back("CN=Doe\\, Jane,OU=people," + base);

    SeededUser nestedOnly = person("NestedOnly", "Nest", people);
    nestedOnly.mail = "nested@example.com";
    addUser(nestedOnly, nestedOnly.dn, true);
    nested.members.push_back(nestedOnly.dn);
    // Special lists Nested as a member, so NestedOnly belongs to Special only through that one
    // level of nesting.
    special.members.push_back(nested.dn);

    SeededUser dan = person("Disabled Dan", "Dan", people);
    dan.uac = 514;
    dan.mail = "dan@example.com";
    addUser(dan, dan.dn, true);
    special.members.push_back(dan.dn);

    SeededUser noMail = person("No Mail", "Mail", people);
    noMail.mobile = "+1 555 0000000";
    addUser(noMail, noMail.dn, true);
    special.members.push_back(noMail.dn);

    SeededUser zoe = person("Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m", "\xc3\x85ngstr\xc3\xb6m", people);
    zoe.givenName = "Zo\xc3\xab";
    zoe.mail = "zoe@example.com";
    addUser(zoe, zoe.dn, true);
    special.members.push_back(zoe.dn);

    SeededUser noGuidA = person("NoGuid A", "A", people);
    // Both users lack objectGUID; NoGuid A is a member of Special while NoGuid B is in no group.
    addUser(noGuidA, noGuidA.dn, false);
    special.members.push_back(noGuidA.dn);
    SeededUser noGuidB = person("NoGuid B", "B", people);
    addUser(noGuidB, noGuidB.dn, false);

    SeededUser outsider = person("Outsider", "Out", "ou=partners," + suffix);
    // Under ou=partners, outside BaseDN, yet still listed as a member of Special.
    outsider.inBase = false;
    outsider.mail = "outsider@partner.example";
    addUser(outsider, outsider.dn, true);
    special.members.push_back(outsider.dn);

    // An inetOrgPerson rather than a user, never added to the model's users; the member after it
    // names an entry that is never written.
    std::string contact = "cn=Some Contact," + people;
    w.Entry(contact);
    w.Attr("objectClass", "inetOrgPerson");
    w.Attr("cn", "Some Contact");
    w.Attr("sn", "Contact");
    w.Attr("mail", "contact@example.org");
    special.members.push_back(contact);
    special.members.push_back("cn=Ghost," + people);

    // Appended after the generated groups in the order Special, Nested, Empty; Empty has no
    // members and no description.
    groups.push_back(std::move(special));
    groups.push_back(std::move(nested));
    groups.push_back(std::move(empty));
  }

  for (auto& g : groups) {
    std::string raw = guid();
    g.guidHex = Hex(raw);
    w.Entry(g.dn);
    w.Attr("objectClass", "group");
    w.Attr("cn", g.cn);
    w.Attr("sAMAccountName", g.cn);
    w.Attr("groupType", "-2147483646");
    if (!g.description.empty()) w.Attr("description", g.description);
    w.Attr("objectGUID", raw);
    for (const auto& member : g.members) w.Attr("member", member);
  }
  m.groups = std::move(groups);

  // The trailing newline ends the last record with a blank line; extraLdif follows unchanged, and
  // ldifBytes counts it too.
  std::string ldif = w.Take() + "\n";
  if (!seed.extraLdif.empty()) ldif += seed.extraLdif + "\n";
  m.ldifBytes = ldif.size();
  if (model != nullptr) *model = std::move(m);
  return ldif;
}

Slapd::Slapd(std::string dir) : Slapd(std::move(dir), Options{}) {}

Slapd::Slapd(std::string dir, Options opts) : dir_(std::move(dir)), opts_(std::move(opts)) {
  std::random_device rd;
  // Sixteen hex digits from two random_device draws, different for every fixture, so answersAsRoot
  // can tell this server from another.
  rootPassword_ = Sprintf("root-%08x%08x", rd(), rd());
  if (opts_.certNames.empty()) opts_.certNames = {"localhost", HostName(), "127.0.0.1"};
}

Slapd::~Slapd() { Stop(); }

std::string Slapd::CaFile() { return TestCa().dir->File("ca.pem"); }

std::string Slapd::LdapUri() const { return Sprintf("ldap://127.0.0.1:%d", ldapPort_); }

std::map<std::string, std::string> Slapd::ClientEnv() const { return {{"LDAPTLS_CACERT", CaFile()}}; }

void Slapd::TrustCaInProcess() const {
  std::string ca = CaFile();
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
}

std::string Slapd::makeCertificates() {
  std::string tls = dir_ + "/tls";
  fs::create_directories(tls);
  std::string san;
  for (const auto& n : opts_.certNames) {
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }
  WriteFileOrDie(tls + "/server.ext",
                 "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n"
                 "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  const SharedCa& ca = TestCa();
  // A failed CA is reported on every Start, since TestCa never retries.
  if (!ca.error.empty()) return ca.error;
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "server.key", "-out", "server.csr", "-subj", "/CN=" + opts_.certNames.front()},
      {"openssl", "x509", "-req", "-in", "server.csr", "-CA", ca.dir->File("ca.pem"), "-CAkey",
       ca.dir->File("ca.key"), "-set_serial", std::to_string(std::random_device{}() | 1u), "-out", "server.pem",
       "-days", "3", "-extfile", "server.ext"},
  };
  for (const auto& argv : steps) {
    // Run inside tls so the relative file names land there; the first failing step stops the rest.
    RunResult r = Run(argv, tls, std::chrono::seconds(30));
    if (r.exitCode != 0) return "openssl failed: " + r.err;
  }
  return "";
}

std::string Slapd::writeConfig() {
  fs::create_directories(dir_ + "/db");
  std::ostringstream c;
  for (const char* s : {"core", "cosine", "inetorgperson"}) c << "include " << kSchemaDir << "/" << s << ".schema\n";
  c << "include " << VORNLINK_SOURCE_DIR << "/tests/fixtures/ldap/ad-like.schema\n"
    << "pidfile " << dir_ << "/slapd.pid\n"
    << "argsfile " << dir_ << "/slapd.args\n"
    << "modulepath " << kModuleDir << "\n"
    << "moduleload back_mdb\n"
    // Like Active Directory's MaxPageSize: plain searches stop at the limit,
    // paged searches may return any number of pages.
    << "sizelimit size.soft=" << opts_.sizeLimit << " size.hard=" << opts_.sizeLimit
    << " size.prtotal=unlimited\n"
    << "TLSCACertificateFile " << CaFile() << "\n"
    << "TLSCertificateFile " << dir_ << "/tls/server.pem\n"
    << "TLSCertificateKeyFile " << dir_ << "/tls/server.key\n"
    << "database mdb\n"
    << "maxsize 8589934592\n"
    << "suffix \"" << Suffix() << "\"\n"
    << "rootdn \"" << RootDN() << "\"\n"
    << "rootpw " << rootPassword_ << "\n"
    << "directory " << dir_ << "/db\n"
    << "index objectClass eq\n"
    << "access to attrs=userPassword by anonymous auth by * none\n"
    << "access to * by users read by * none\n";
  WriteFileOrDie(dir_ + "/slapd.conf", c.str());
  // The -y option of the client tools reads the root password from this file, readable only by its
  // owner after the chmod.
  WriteFileOrDie(dir_ + "/rootpw", rootPassword_);
  chmod((dir_ + "/rootpw").c_str(), 0600);
  return "";
}

bool Slapd::answersAsRoot(const std::string& uri) const {
  // Only who answers matters here, not the certificate (some tests make a
  // wrong one on purpose).
  RunResult r = Run({"ldapwhoami", "-x", "-H", uri, "-D", RootDN(), "-y", dir_ + "/rootpw"}, dir_,
                    std::chrono::seconds(30), {{"LDAPTLS_REQCERT", "never"}});
  // Exit 0 means the bind with this fixture's random root password succeeded, which another server
  // would refuse.
  return r.exitCode == 0;
}

std::string Slapd::Start() {
  if (child_ && child_->Running()) return "";
  if (std::string e = makeCertificates(); !e.empty()) return e;
  writeConfig();
  // Seeding happens only when the database file is absent, so a restart over the same folder keeps
  // changes made through Modify, and a new fixture over an existing database leaves model_ empty.
  if (!fs::exists(dir_ + "/db/data.mdb")) {
    WriteFileOrDie(dir_ + "/seed.ldif", BuildSeedLdif(opts_.seed, &model_));
    RunResult r = Run({kSlapadd, "-q", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/seed.ldif"}, dir_,
                      std::chrono::minutes(5));
    if (r.exitCode != 0) return "slapadd failed: " + r.err + r.out;
  }
  std::string lastErr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ldapPort_ = FreePort();
    // Repeated until different, since the first socket was closed and the kernel may hand out the
    // same port again.
    do ldapsPort_ = FreePort();
    while (ldapsPort_ == ldapPort_);
    std::string urls = Sprintf("ldap://127.0.0.1:%d/ ldaps://127.0.0.1:%d/", ldapPort_, ldapsPort_);
    // -d keeps slapd in the foreground, so the Child pid is the server itself.
    child_ = std::make_unique<Child>(std::vector<std::string>{kSlapd, "-d", "0", "-f", dir_ + "/slapd.conf", "-h", urls},
                                     dir_);
    // An open port is not proof: another test's server may have taken the
    // port first, leaving this slapd to fail its bind and exit. Binding as
    // this server's own root DN on both ports is.
    if (WaitForPort(ldapPort_, std::chrono::seconds(10)) && WaitForPort(ldapsPort_, std::chrono::seconds(2)) &&
        answersAsRoot(LdapUri()) && answersAsRoot(Sprintf("ldaps://127.0.0.1:%d/", ldapsPort_)) &&
        child_->Running())
      return "";
    lastErr = "slapd did not start: " + child_->Err();
    child_->Stop();
  }
  return lastErr;
}

void Slapd::Stop() {
  if (child_) child_->Stop();
  child_.reset();
}

bool Slapd::Running() { return child_ && child_->Running(); }

std::string Slapd::Modify(const std::string& ldif) const {
  std::string path = dir_ + "/modify.ldif";
  WriteFileOrDie(path, ldif);
  RunResult r = Run({"ldapmodify", "-x", "-H", LdapUri(), "-D", RootDN(), "-y", dir_ + "/rootpw", "-f", path}, dir_,
                    std::chrono::seconds(30));
  return r.exitCode == 0 ? "" : "ldapmodify failed: " + r.err + r.out;
}

std::string Slapd::ModRdn(const std::string& dn, const std::string& newRdn) const {
  RunResult r = Run({"ldapmodrdn", "-x", "-H", LdapUri(), "-D", RootDN(), "-y", dir_ + "/rootpw", "-r", dn, newRdn},
                    dir_, std::chrono::seconds(30));
  return r.exitCode == 0 ? "" : "ldapmodrdn failed: " + r.err + r.out;
}

void Slapd::FillConnParams(ADConnParams& p) const {
  p.Host = Host();
  p.Port = std::to_string(LdapPort());
  p.ADEncryptions = {{"none", ADNoEncryption}, {"tls", ADTLSEncryption}, {"ssl", ADSSLEncryption}};
  p.ADEncryptions["none"].Selected = true;
  p.BindUsername = BindDN();
  p.BindPassword = BindPassword();
  p.BaseDN = BaseDN();
}

}  // namespace vl::testing
