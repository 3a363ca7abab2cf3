// The preview of the next sync against a real slapd and the stand-in cloud:
// after directory changes its lists are what the next run then does, it
// writes nothing and sends only listings, it shows deletions a limit holds
// back, and it refuses to run beside a sync.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "data/deletion_limit.h"
#include "codec/json.h"
#include "integration/web_fixture.h"
#include "support/tcp_relay.h"
#include "sync/preview.h"
#include "sync/preview_diff.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;
using Ids = std::set<std::string>;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Ids IdsOf(const std::vector<PreviewItem>& items) {
  Ids out;
  for (const PreviewItem& i : items) out.insert(i.ExternalId);
  return out;
}

// What a run sent to the cloud for one kind, by external id.
struct CloudWrites {
  Ids Created, Patched, Deleted;
};

class SyncPreviewTest : public SyncFixture {
 protected:
  // Four groups, so that one selected group can stay untouched.
  void SetUp() override { SetUpWith(kUsers, 4); }

  // The writes of the requests since the last ClearLog; deletions are named
  // through the cloud's records from before the run.
  template <class T>
  CloudWrites WritesTo(const std::string& path, const std::map<std::string, T>& cloudBefore) {
    std::map<std::string, std::string> extIdOfPath;
    for (const auto& [ext, record] : cloudBefore) extIdOfPath[path + std::to_string(record.Id) + "/"] = ext;
    CloudWrites out;
    for (const auto& r : standin_->Requests(path)) {
      const std::string target = r.Target.substr(0, r.Target.find('?'));
      T sent;
      if (r.Method == "POST" && target == path) {
        EXPECT_TRUE(json::Decode(r.Body, sent)) << r.Body;
        out.Created.insert(sent.ExternalId);
      } else if (r.Method == "PATCH") {
        EXPECT_TRUE(json::Decode(r.Body, sent)) << r.Body;
        out.Patched.insert(sent.ExternalId);
      } else if (r.Method == "DELETE") {
        EXPECT_TRUE(extIdOfPath.contains(target)) << target;
        out.Deleted.insert(extIdOfPath[target]);
      }
    }
    return out;
  }

  SyncPreview Preview() {
    PreviewOutcome out = PreviewSync(LoadSyncConfig(config_));
    EXPECT_EQ(out.State, PreviewState::kReady) << out.Problem.Text();
    return out.Preview;
  }

  void SetDeletionLimit(const std::string& text) {
    AppConfig cfg = config_.Get();
    auto limit = DeletionLimit::Parse(text);
    ASSERT_TRUE(limit) << limit.error().Text();
    cfg.DeletionLimit = *limit;
    config_.Set(cfg);
  }
};

TEST_F(SyncPreviewTest, ListsWhatTheNextRunDoesAndWritesNothing) {
  Select({"Group 001", "Group 002", "Group 003"});
  ASSERT_EQ(RunSync().Status, kRunComplete);

  // Directory changes of every kind, and another group selection.
  const std::string groups = "ou=groups," + Slapd::BaseDN();
  const std::string newcomerDn = "cn=Preview Newcomer,ou=people," + Slapd::BaseDN();
  const std::string newcomerId = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  ASSERT_EQ(slapd_->Modify("dn: " + newcomerDn + "\nchangetype: add\nobjectClass: user\ncn: Preview Newcomer\n"
                           "sn: Newcomer\nsAMAccountName: newcomer\nuserPrincipalName: newcomer@example.com\n"
                           "mail: newcomer@example.com\nuserAccountControl: 512\n"
                           "objectGUID:: oaKjpKWmp6ipqqusra6vsA==\n\n"
                           "dn: cn=Group 001," + groups + "\nchangetype: modify\nadd: member\nmember: " +
                           newcomerDn + "\n-\ndelete: member\nmember: " + UserByCn("User 00013").dn + "\n\n"
                           "dn: " + UserByCn("User 00009").dn + "\nchangetype: modify\nreplace: mail\n"
                           "mail: renamed@example.com\n\n"
                           "dn: cn=Group 002," + groups + "\nchangetype: modify\nreplace: description\n"
                           "description: changed for the preview\n"),
            "");
  Select({"Group 001", "Group 002", "Group 004"});

  const std::string dbPath = dir_.File("vornlink.db");
  const std::string before = FileBytes(dbPath);
  standin_->ClearLog();
  const SyncPreview p = Preview();
  EXPECT_EQ(FileBytes(dbPath), before) << "the preview wrote to the data file";
  for (const auto& r : standin_->Requests()) EXPECT_EQ(r.Method, "GET") << r.Target;

  // The changes show where they belong (so the comparison below means something).
  EXPECT_EQ(IdsOf(p.Groups.Create), Ids{GroupGuid("Group 004")});
  EXPECT_EQ(IdsOf(p.Groups.Update), Ids{GroupGuid("Group 002")});
  EXPECT_EQ(IdsOf(p.Groups.Delete), Ids{GroupGuid("Group 003")});
  EXPECT_EQ(p.Counts.Groups.Unchanged, 1);  // Group 001
  EXPECT_TRUE(IdsOf(p.Users.Create).contains(newcomerId));
  EXPECT_TRUE(IdsOf(p.Users.Update).contains(UserByCn("User 00009").guidHex));
  EXPECT_TRUE(IdsOf(p.Users.Delete).contains(UserByCn("User 00013").guidHex));
  EXPECT_GT(p.Counts.Users.Unchanged, 0);
  EXPECT_TRUE(p.Users.Unreadable.empty());
  EXPECT_EQ(p.Users.DeletionsHeld, "");
  for (const PreviewItem& i : p.Groups.Delete) EXPECT_EQ(i.Name, "Group 003");

  const auto cloudGroups = CloudGroups();
  const auto cloudUsers = CloudUsers();
  standin_->ClearLog();
  const SyncRun run = RunSync();
  ASSERT_EQ(run.Status, kRunComplete);
  const CloudWrites g = WritesTo("/api/scim/Groups/", cloudGroups);
  const CloudWrites u = WritesTo("/api/scim/Users/", cloudUsers);
  EXPECT_EQ(IdsOf(p.Groups.Create), g.Created);
  EXPECT_EQ(IdsOf(p.Groups.Update), g.Patched);
  EXPECT_EQ(IdsOf(p.Groups.Delete), g.Deleted);
  EXPECT_EQ(IdsOf(p.Users.Create), u.Created);
  EXPECT_EQ(IdsOf(p.Users.Update), u.Patched);
  EXPECT_EQ(IdsOf(p.Users.Delete), u.Deleted);
  const PreviewCounts& c = p.Counts.Users;
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Items, c.Create + c.Update + c.Unchanged + c.Unreadable);
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, c.Delete);
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Items, p.Counts.Groups.Delete);
  for (const PreviewItem& i : p.Users.Create) {
    if (i.ExternalId == newcomerId) {
      EXPECT_EQ(i.Name, CloudUsers().at(newcomerId).UserName);
    }
  }

  // Right after the run there is nothing left to do.
  const SyncPreview after = Preview();
  for (const PreviewCounts* k : {&after.Counts.Groups, &after.Counts.Users}) {
    EXPECT_EQ(k->Create + k->Update + k->Delete + k->DeleteHeld + k->Unreadable, 0);
  }
  EXPECT_EQ(after.Counts.Users.Unchanged, c.Create + c.Update + c.Unchanged);
}

// The text the preview shows for one field of a record (ShownFieldsOf).
std::string ShownText(const User& u, const std::string& field) {
  for (const auto& [name, text] : ShownFieldsOf(u)) {
    if (name == field) return text;
  }
  ADD_FAILURE() << "no shown field " << field;
  return "";
}

std::vector<std::string> FieldNames(const std::vector<PreviewField>& fields) {
  std::vector<std::string> out;
  for (const PreviewField& f : fields) out.push_back(f.Field);
  return out;
}

// Each update's fields old -> new and each creation's fields are exactly
// what the next run sends (the PATCH and POST bodies the cloud received),
// against the cloud's records from before the run; users without a unique
// name or an e-mail address carry both warnings, and are still sent.
TEST_F(SyncPreviewTest, ShownChangesAreExactlyWhatTheNextRunSends) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);

  // Three synced members with an e-mail address: one renamed, one with a
  // new address (also its unique name), one that loses its address.
  const std::set<std::string> synced = MembersOf({"Group 001", "Group 002"});
  std::vector<const SeededUser*> picked;
  for (const SeededUser& u : slapd_->Model().users) {
    if (synced.contains(u.guidHex) && !u.mail.empty() && picked.size() < 3) picked.push_back(&u);
  }
  ASSERT_EQ(picked.size(), 3u);
  const SeededUser& renamed = *picked[0];
  const SeededUser& readdressed = *picked[1];
  const SeededUser& unaddressed = *picked[2];
  const std::string groups = "ou=groups," + Slapd::BaseDN();
  const std::string newcomerDn = "cn=Preview Nameless,ou=people," + Slapd::BaseDN();
  const std::string newcomerId = "b1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  ASSERT_EQ(slapd_->Modify("dn: " + renamed.dn + "\nchangetype: modify\nreplace: givenName\ngivenName:: PFJlbsOpZT4=\n\n"
                           "dn: " + readdressed.dn + "\nchangetype: modify\nreplace: mail\nmail: moved@example.com\n\n"
                           "dn: " + unaddressed.dn + "\nchangetype: modify\ndelete: mail\n\n"
                           "dn: " + newcomerDn + "\nchangetype: add\nobjectClass: user\ncn: Preview Nameless\n"
                           "sn: Nameless\nsAMAccountName: nameless\nuserAccountControl: 512\n"
                           "objectGUID:: saKjpKWmp6ipqqusra6vsA==\n\n"
                           "dn: cn=Group 001," + groups + "\nchangetype: modify\nadd: member\nmember: " +
                           newcomerDn + "\n"),
            "");

  const SyncPreview p = Preview();
  std::map<std::string, const PreviewItem*> updates, creations;
  for (const PreviewItem& i : p.Users.Update) updates[i.ExternalId] = &i;
  for (const PreviewItem& i : p.Users.Create) creations[i.ExternalId] = &i;
  ASSERT_EQ(updates.size(), 3u);
  ASSERT_EQ(creations.size(), 1u);
  ASSERT_TRUE(updates.contains(renamed.guidHex) && updates.contains(readdressed.guidHex) &&
              updates.contains(unaddressed.guidHex) && creations.contains(newcomerId));
  const struct {
    const PreviewItem* item;
    std::vector<std::string> fields;
    std::vector<std::string> warnings;
  } expected[] = {
      {updates[renamed.guidHex], {"name.givenName"}, {}},
      {updates[readdressed.guidHex], {"userName", "emails"}, {}},
      {updates[unaddressed.guidHex], {"userName", "emails"}, {kNoUserNameWarning, kNoEmailWarning}},
      {creations[newcomerId], {"name.familyName", "name.formatted", "active", "groups"},
       {kNoUserNameWarning, kNoEmailWarning}},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(FieldNames(e.item->Changes), e.fields) << e.item->ExternalId;
    EXPECT_EQ(e.item->Warnings, e.warnings) << e.item->ExternalId;
  }
  EXPECT_EQ(updates[renamed.guidHex]->Changes[0].New, "<Renée>");

  const auto cloudBefore = CloudUsers();
  standin_->ClearLog();
  ASSERT_EQ(RunSync().Status, kRunComplete);
  std::map<std::string, User> patched, posted;
  for (const auto& r : standin_->Requests("/api/scim/Users/")) {
    if (r.Method != "PATCH" && r.Method != "POST") continue;
    User sent;
    ASSERT_TRUE(json::Decode(r.Body, sent)) << r.Body;
    (r.Method == "PATCH" ? patched : posted)[sent.ExternalId] = sent;
  }
  EXPECT_EQ(patched.size(), updates.size());
  EXPECT_EQ(posted.size(), creations.size());
  for (const auto& [ext, item] : updates) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(patched.contains(ext) && cloudBefore.contains(ext));
    const User& sent = patched.at(ext);
    const User& before = cloudBefore.at(ext);
    std::set<std::string> listed;
    for (const PreviewField& c : item->Changes) {
      listed.insert(c.Field);
      EXPECT_EQ(c.New, ShownText(sent, c.Field)) << c.Field;
      EXPECT_EQ(c.Old, ShownText(before, c.Field)) << c.Field;
    }
    // Every field not shown as changing is sent as the cloud held it (the
    // cloud's group list is its own report, so groups are compared above only).
    for (const auto& [field, text] : ShownFieldsOf(sent)) {
      if (!listed.contains(field) && field != "groups") {
        EXPECT_EQ(text, ShownText(before, field)) << field;
      }
    }
  }
  for (const auto& [ext, item] : creations) {
    ASSERT_TRUE(posted.contains(ext));
    std::vector<PreviewField> sentFields = FieldsSent(posted.at(ext));
    EXPECT_EQ(item->Changes, sentFields) << ext;
    EXPECT_EQ(ShownText(posted.at(ext), "userName"), "");
  }
}

TEST_F(SyncPreviewTest, DeletionsOverTheLimitAreShownHeldBackAsTheRunHoldsThem) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  SetDeletionLimit("1");
  Select({"Group 001"});

  const SyncPreview p = Preview();
  EXPECT_TRUE(p.DeletionLimit.Exceeded);
  EXPECT_EQ(p.DeletionLimit.Limit, "1");
  EXPECT_TRUE(p.Groups.Delete.empty());
  EXPECT_TRUE(p.Users.Delete.empty());
  EXPECT_EQ(IdsOf(p.Groups.DeleteHeld), Ids{GroupGuid("Group 002")});
  EXPECT_GT(p.Counts.Users.DeleteHeld, 1);
  EXPECT_NE(p.Users.DeletionsHeld.find("Deletion limit exceeded"), std::string::npos) << p.Users.DeletionsHeld;

  standin_->ClearLog();
  const SyncRun run = RunSync();
  for (const std::string& r : Requests()) EXPECT_FALSE(r.starts_with("DELETE")) << r;
  const auto& held = run.SyncTasks.DeleteUsers.StatusMessages;
  ASSERT_TRUE(held && !held->empty());
  EXPECT_EQ(held->back(), p.Users.DeletionsHeld);
}

// Damaged and partial cache entries are mended by the refresh before a run
// decides; the preview mends its copy the same way and lists what the run
// then sends.
TEST_F(SyncPreviewTest, DamagedCacheEntriesArePreviewedAsTheRunMendsThem) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const auto synced = CloudUsers();
  ASSERT_GE(synced.size(), 2u);
  const std::string damagedUser = synced.begin()->first;
  const std::string partialUser = std::next(synced.begin())->first;
  ASSERT_TRUE(db_->WriteKeyValTTL("group:" + GroupGuid("Group 001"), "{damaged", kCacheTTLSeconds));
  ASSERT_TRUE(db_->WriteKeyValTTL("user:" + damagedUser, "{damaged", kCacheTTLSeconds));
  ASSERT_TRUE(db_->WriteKeyValTTL("user:" + partialUser, R"({"externalId":")" + partialUser + R"("})",
                                  kCacheTTLSeconds));

  const std::string dbPath = dir_.File("vornlink.db");
  const std::string before = FileBytes(dbPath);
  const SyncPreview p = Preview();
  EXPECT_EQ(FileBytes(dbPath), before) << "the preview wrote to the data file";
  EXPECT_TRUE(p.Groups.Unreadable.empty());
  EXPECT_TRUE(p.Users.Unreadable.empty());
  // Both users' entries lost their group lists: their memberships are sent
  // again. The group's entry is whole again and the group unchanged.
  EXPECT_EQ(IdsOf(p.Users.Update), (Ids{damagedUser, partialUser}));
  EXPECT_EQ(p.Counts.Groups.Unchanged, 2);

  const auto cloudGroups = CloudGroups();
  const auto cloudUsers = CloudUsers();
  standin_->ClearLog();
  const SyncRun run = RunSync();
  ASSERT_EQ(run.Status, kRunComplete);
  const CloudWrites g = WritesTo("/api/scim/Groups/", cloudGroups);
  const CloudWrites u = WritesTo("/api/scim/Users/", cloudUsers);
  EXPECT_EQ(IdsOf(p.Groups.Create), g.Created);
  EXPECT_EQ(IdsOf(p.Groups.Update), g.Patched);
  EXPECT_EQ(IdsOf(p.Users.Create), u.Created);
  EXPECT_EQ(IdsOf(p.Users.Update), u.Patched);
  EXPECT_EQ(IdsOf(p.Groups.Delete), g.Deleted);
  EXPECT_EQ(IdsOf(p.Users.Delete), u.Deleted);
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Items,
            p.Counts.Users.Create + p.Counts.Users.Update + p.Counts.Users.Unchanged);
}

class SyncPreviewWebTest : public WebFixture {
 protected:
  // Points the cloud host of the application at a relay in front of the stand-in.
  void ThroughRelay(TcpRelay& relay) {
    ASSERT_EQ(relay.Start(), "");
    AppConfig cfg = config_.Get();
    cfg.VornPort = std::to_string(relay.Port());
    config_.Set(cfg);
  }
  static std::string ErrorOf(const std::string& body) {
    std::string text;
    auto raw = json::RawMember(body, "error");
    if (!raw || !json::Decode(*raw, text)) return "<no error member in " + body + ">";
    return text;
  }
};

TEST_F(SyncPreviewWebTest, AnswersThePreviewAsJsonBehindTheGate) {
  Select({"Group 001"});
  const HttpAnswer a = Get("/sync/preview");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  SyncPreview p;
  ASSERT_TRUE(json::Decode(a.body, p)) << a.body;
  EXPECT_EQ(IdsOf(p.Groups.Create), Ids{GroupGuid("Group 001")});
  EXPECT_EQ(p.Counts.Users.Create, static_cast<int64_t>(MembersOf({"Group 001"}).size()));

  const HttpAnswer anonymous = Send("GET", "/sync/preview", "", "");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.Header("Location"), "/login");
}

TEST_F(SyncPreviewWebTest, IsRefusedWhileASyncRuns) {
  Select({"Group 001"});
  TcpRelay relay("127.0.0.1", standin_->port());
  ThroughRelay(relay);
  relay.Hold("POST /api/scim/");
  std::jthread sync([&] { EXPECT_EQ(Post("/sync/users").status, 200); });
  ASSERT_TRUE(relay.WaitHeld(1, 60s));

  const HttpAnswer a = Get("/sync/preview");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_NE(ErrorOf(a.body).find("A sync is running"), std::string::npos) << a.body;

  relay.Release();
  sync.join();
  WaitForSyncRun();
}

TEST_F(SyncPreviewWebTest, IsRefusedWhenASyncStartsWhileItReads) {
  Select({"Group 001"});
  TcpRelay relay("127.0.0.1", standin_->port());
  ThroughRelay(relay);
  // The preview's user listing waits in the relay while a run starts (the
  // run's own listing then waits there too).
  relay.Hold("GET /api/scim/Users/");
  HttpAnswer preview;
  std::jthread previewing([&] { preview = Get("/sync/preview"); });
  ASSERT_TRUE(relay.WaitHeld(1, 60s));
  std::jthread sync([&] { EXPECT_EQ(Post("/sync/users").status, 200); });
  ASSERT_TRUE(relay.WaitHeld(2, 60s));
  relay.Release();
  previewing.join();
  sync.join();
  WaitForSyncRun();
  EXPECT_EQ(preview.status, 409) << preview.body;
  EXPECT_NE(ErrorOf(preview.body).find("A sync started while"), std::string::npos) << preview.body;
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
}

}  // namespace
}  // namespace vl::testing
