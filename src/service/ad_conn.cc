/*
 * Opens and binds LDAP connections to the directory with libldap. adConnection checks TCP
 * reachability, runs the one-time library set-up and builds the URL for the chosen encryption. It
 * then sets the protocol, referral, time-out and certificate options, connects, runs StartTLS if
 * chosen, and finally does a simple bind awaited through LdapConn::Await. The time-outs are
 * process-wide atomics read at each connect. LDAP result codes become Errors whose kind separates
 * authentication failures from network failures.
 */
#include "service/ad_conn.h"

#include <ldap.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "base/strings.h"
#include "log/log.h"
#include "service/network.h"

namespace vl {
namespace {

// Milliseconds held as atomics, so SetADTimeouts on one thread and a connect on another need no
// lock; the defaults are one and two minutes.
std::atomic<int64_t> connectTimeoutMs{60000};
std::atomic<int64_t> answerTimeoutMs{120000};

// libldap's one-time global set-up (option defaults, the TLS library) is
// done once here rather than raced by the first two connections. A peer that
// closes its socket must surface as an error, not end the process with
// SIGPIPE (libldap writes with plain write()).
void InitLdapOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    // The handler is replaced only when it is still the default, so a handler the program
    // installed itself is kept.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    LDAP* ld = nullptr;
    // ldap_initialize does not connect, so this throwaway handle needs nothing listening at that
    // address.
    if (ldap_initialize(&ld, "ldap://127.0.0.1") == LDAP_SUCCESS) {
      int isServer = 0;
      // Asking for a new TLS context makes the library's TLS set-up happen here, once.
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
      ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
  });
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  // For example, 2500 ms gives 2 seconds and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Authentication-related codes become kAuth, connection and time-limit codes become kNetwork, and
// every other code becomes kGeneric.
ErrorKind KindOf(int rc) {
  switch (rc) {
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
      return ErrorKind::kAuth;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_TIMEOUT:
    case LDAP_TIMELIMIT_EXCEEDED:
      return ErrorKind::kNetwork;
    default:
      return ErrorKind::kGeneric;
  }
}

// "ldap://host:port": the host percent-escaped so that no character of it
// can change what the URL means (libldap unescapes it again).
std::string LdapUrl(bool ssl, const std::string& host, const std::string& port) {
  std::string url = ssl ? "ldaps://" : "ldap://";
  for (unsigned char c : host) {
    // Only letters, digits, '.', '-' and '_' pass unchanged, so "a b" becomes "a%20b" and an IPv6
    // colon is escaped too; the port is appended as given.
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      url += static_cast<char>(c);
    } else {
      url += Sprintf("%%%02X", c);
    }
  }
  return url + ":" + port;
}

}  // namespace

ADTimeouts GetADTimeouts() {
  ADTimeouts t;
  t.connect = std::chrono::milliseconds(connectTimeoutMs.load());
  t.answer = std::chrono::milliseconds(answerTimeoutMs.load());
  return t;
}

void SetADTimeouts(ADTimeouts t) {
  // The two values are stored separately, so a concurrent reader may see one new value and one
  // old.
  connectTimeoutMs.store(t.connect.count());
  answerTimeoutMs.store(t.answer.count());
}

LdapMessage::~LdapMessage() {
  if (msg_ != nullptr) ldap_msgfree(msg_);
}

LdapMessage& LdapMessage::operator=(LdapMessage&& o) noexcept {
  if (this != &o) {
    // The message already held is freed before the other's is taken; the source is left null so it
    // frees nothing later.
    if (msg_ != nullptr) ldap_msgfree(msg_);
    msg_ = o.msg_;
    o.msg_ = nullptr;
  }
  return *this;
}

// An empty message reports -1.
int LdapMessage::Type() const { return msg_ == nullptr ? -1 : ldap_msgtype(msg_); }

LdapConn& LdapConn::operator=(LdapConn&& o) noexcept {
  if (this != &o) {
    // Unbinds the current handle first, so taking the other's does not lose it.
    Close();
    ld_ = o.ld_;
    o.ld_ = nullptr;
  }
  return *this;
}

void LdapConn::Close() {
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

Error LdapError(int rc, std::string_view diagnostic) {
  // Holds the numeric code and libldap's text for it, then ": " and the diagnostic when one is
  // given.
  std::string text = Sprintf("LDAP Result Code %d \"%s\"", rc, ldap_err2string(rc));
  if (!diagnostic.empty()) text += ": " + std::string(diagnostic);
  return Error(std::move(text), KindOf(rc));
}

Error LdapConn::ErrorFor(int rc) const {
  std::string diag;
  // A null handle has no diagnostic; the server's text is copied, then released with ldap_memfree.
  if (ld_ != nullptr) {
    char* msg = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) == LDAP_OPT_SUCCESS && msg != nullptr) {
      diag = msg;
      ldap_memfree(msg);
    }
  }
  return LdapError(rc, diag);
}

Result<LdapMessage> LdapConn::Await(int msgid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remaining time is recomputed on each pass and clamped at zero, so a deadline that has
    // passed polls once without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    timeval tv = ToTimeval(left);
    LDAPMessage* msg = nullptr;
    int rc = ldap_result(ld_, msgid, LDAP_MSG_ONE, &tv, &msg);
    // One message for this request id; the LdapMessage now owns it.
    if (rc > 0) return LdapMessage(msg);
    if (rc < 0) {
      int code = LDAP_OTHER;
      ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
      // A failure that leaves LDAP_SUCCESS in the handle is reported as LDAP_OTHER, so an error
      // never carries a success code.
      return std::unexpected(ErrorFor(code == LDAP_SUCCESS ? LDAP_OTHER : code));
    }
    // rc 0 means this poll timed out; only when the deadline itself has passed is the request
    // abandoned, otherwise the loop polls again.
    if (std::chrono::steady_clock::now() >= deadline) {
      ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
      return std::unexpected(LdapError(
          LDAP_TIMEOUT, Sprintf("no answer from the directory within %lld seconds",
                                static_cast<long long>(GetADTimeouts().answer.count() / 1000))));
    }
  }
}

namespace {

// Simple bind, awaited with the answer time-out.
Status simpleBind(LdapConn& conn, const std::string& name, const std::string& password) {
  // A simple bind with an empty password is an unauthenticated bind, which a server may accept
  // without checking the account.
  if (password.empty()) {
    return Fail(LdapError(LDAP_PARAM_ERROR, "empty password not allowed by the client"));
  }
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  int msgid = 0;
  int rc = ldap_sasl_bind(conn.Handle(), name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return Fail(conn.ErrorFor(rc));
  auto msg = conn.Await(msgid, std::chrono::steady_clock::now() + GetADTimeouts().answer);
  if (!msg) return Fail(msg.error());
  int result = LDAP_OTHER;
  char* diag = nullptr;
  // release hands the message over, and the final 1 makes ldap_parse_result free it.
  rc = ldap_parse_result(conn.Handle(), msg->release(), &result, nullptr, &diag, nullptr, nullptr, 1);
  // Copied before ldap_memfree so the diagnostic outlives it.
  std::string diagText = diag != nullptr ? diag : "";
  if (diag != nullptr) ldap_memfree(diag);
  // rc is the parse's own outcome; result is the server's answer to the bind.
  if (rc != LDAP_SUCCESS) return Fail(conn.ErrorFor(rc));
  if (result != LDAP_SUCCESS) return Fail(LdapError(result, diagText));
  return Ok();
}

}  // namespace

Result<LdapConn> adConnection(const ADConnParams& params) {
  // The TCP check turns an unreachable host into a kNetwork error before libldap's longer connect
  // time-out begins.
  if (!ReachableTCPHost(params.Host, params.Port)) {
    return Fail(Sprintf("AD host %s not reachable", params.Host.c_str()), ErrorKind::kNetwork);
  }
  InitLdapOnce();
  // Read once, so every option below uses the same pair even if SetADTimeouts runs meanwhile.
  const ADTimeouts timeouts = GetADTimeouts();
  Encryption mode = params.ADEncryptionSelected();
  const bool ssl = mode.Method == "ssl";
  const bool startTls = mode.Method == "tls";

  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, LdapUrl(ssl, params.Host, params.Port).c_str());
  if (rc != LDAP_SUCCESS) return Fail(LdapError(rc, ""));
  LdapConn conn(ld);

  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // A search reference (Active Directory sends them) would otherwise be
  // chased and break paging after the first page; references are ignored.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval connectTv = ToTimeval(timeouts.connect);
  // Bounds the TCP connect that ldap_connect makes.
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectTv);
  // Bounds the synchronous StartTLS exchange.
  timeval answerTv = ToTimeval(timeouts.answer);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &answerTv);
  // Certificate checking is turned off only when the parameters ask to skip verification.
  int require = params.ADTLSInsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  int isServer = 0;
  // The new context applies the certificate option above to this handle; if it fails, the connect
  // stops here.
  rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  // LDAP_OPT_ERROR is a generic option failure rather than a result code, so LDAP_LOCAL_ERROR is
  // reported instead.
  if (rc != LDAP_OPT_SUCCESS) return Fail(conn.ErrorFor(rc == LDAP_OPT_ERROR ? LDAP_LOCAL_ERROR : rc));

  // Connecting now reports connect failures separately, before StartTLS or the bind.
  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return Fail(conn.ErrorFor(rc));

  if (startTls) {
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      Error e = conn.ErrorFor(rc);
      // A StartTLS failure is logged as well as returned.
      Log(kError, e.Text(), true);
      return Fail(std::move(e));
    }
  }
  if (Status st = simpleBind(conn, params.BindUsername, params.BindPassword); !st) return Fail(st.error());
  return conn;
}

bool ADAuthSuccess(const ADConnParams& params) {
  auto conn = adConnection(params);
  if (!conn) return false;
  // Only whether connect and bind succeeded matters, so the connection is closed at once.
  conn->Close();
  return true;
}

}  // namespace vl
