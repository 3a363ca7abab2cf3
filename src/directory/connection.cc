#include "directory/connection.h"

#include <ldap.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "directory/tcp_probe.h"

namespace vl {
namespace {

// libldap's one-time global set-up (option defaults, the TLS library) is
// done once here rather than raced by the first two connections. A peer that
// closes its socket must surface as an error, not end the process with
// SIGPIPE (libldap writes with plain write()).
void InitLdapOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, "ldap://127.0.0.1") == LDAP_SUCCESS) {
      int isServer = 0;
      ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
      ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
  });
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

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
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      url += static_cast<char>(c);
    } else {
      url += Sprintf("%%%02X", c);
    }
  }
  return url + ":" + port;
}

// A new handle does not inherit the trust settings of libldap's global
// defaults (ldap.conf TLS_CACERT / TLS_CACERTDIR, LDAPTLS_CACERT, options
// set on the library); a TLS context of its own would then trust nothing.
// Copy them over before the context is built.
void inheritTrustSettings(LDAP* ld) {
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
    char* value = nullptr;
    if (ldap_get_option(nullptr, option, &value) == LDAP_OPT_SUCCESS && value != nullptr) {
      ldap_set_option(ld, option, value);
      ldap_memfree(value);
    }
  }
}

// libldap performs the TLS handshake (LDAPS, and after StartTLS) with
// blocking reads that none of its time-outs bound (and with socket
// time-outs it retries without end). The watchdog bounds it instead: if the
// handshake has not finished by the deadline, the socket is shut down, which
// makes the handshake fail at once. The socket is only shut down, never
// closed, and only while the owning call is still inside libldap.
class HandshakeWatchdog {
 public:
  explicit HandshakeWatchdog(std::chrono::milliseconds limit)
      : thread_([this, deadline = std::chrono::steady_clock::now() + limit] { watch(deadline); }) {}
  ~HandshakeWatchdog() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HandshakeWatchdog(const HandshakeWatchdog&) = delete;
  HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;

  bool Fired() {
    MutexLock lock(mu_);
    return fired_;
  }
  // Whether a TCP connection stood at some point (so a failure came later,
  // in the TLS handshake or the exchange).
  bool Connected() {
    MutexLock lock(mu_);
    return fd_ >= 0;
  }

  void SetFd(int fd) {
    MutexLock lock(mu_);
    fd_ = fd;
    if (fired_ && fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  void watch(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    while (!done_) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
    }
    if (done_) return;
    fired_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
  bool fired_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;
  std::thread thread_;  // last: started once the fields above exist
};

// The watchdog of the connection being opened on this thread; libldap calls
// onConnect on the connecting thread as soon as the TCP connection stands,
// before any TLS handshake.
thread_local HandshakeWatchdog* currentWatchdog = nullptr;

int onConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb*) {
  ber_socket_t fd = -1;
  if (currentWatchdog != nullptr && ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1) currentWatchdog->SetFd(fd);
  return 0;
}

void onClose(LDAP*, Sockbuf*, ldap_conncb*) {}

ldap_conncb connectCallbacks{&onConnect, &onClose, nullptr};

// How a watched step ended when it failed.
struct StepEnd {
  bool timedOut = false;   // the watchdog fired
  bool connected = false;  // a TCP connection stood before the failure
};

// Runs `step` (a libldap call that may perform a TLS handshake) under a
// watchdog of `limit`; a failure after the watchdog fired is a time-out.
template <class F>
Status withWatchdog(LdapConn& conn, std::chrono::milliseconds limit, F&& step, StepEnd* end = nullptr) {
  HandshakeWatchdog watchdog(limit);
  ber_socket_t fd = -1;
  if (ldap_get_option(conn.Handle(), LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0) watchdog.SetFd(fd);
  currentWatchdog = &watchdog;
  int rc = step();
  currentWatchdog = nullptr;
  if (rc == LDAP_SUCCESS) return Ok();
  if (end != nullptr) *end = StepEnd{watchdog.Fired(), watchdog.Connected()};
  if (watchdog.Fired()) {
    return Fail(LdapError(LDAP_TIMEOUT, Sprintf("no TLS handshake within %.1f seconds",
                                                static_cast<double>(limit.count()) / 1000.0)));
  }
  return Fail(conn.ErrorFor(rc));
}

ADFailure failureOf(DialFailure d) {
  switch (d) {
    case DialFailure::kNone: return ADFailure::kNone;
    case DialFailure::kHostNotFound: return ADFailure::kHostNotFound;
    case DialFailure::kConnectionRefused: return ADFailure::kConnectionRefused;
    case DialFailure::kTimedOut: return ADFailure::kTimedOut;
    case DialFailure::kOther: break;
  }
  return ADFailure::kOther;
}

// Once the connection is secured: a read or write that stalls half-way
// through a message fails after the answer time-out instead of blocking.
void setSocketTimeouts(LDAP* ld, std::chrono::milliseconds limit) {
  ber_socket_t fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return;
  timeval tv = ToTimeval(limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

LdapMessage::~LdapMessage() {
  if (msg_ != nullptr) ldap_msgfree(msg_);
}

LdapMessage& LdapMessage::operator=(LdapMessage&& o) noexcept {
  if (this != &o) {
    if (msg_ != nullptr) ldap_msgfree(msg_);
    msg_ = o.msg_;
    o.msg_ = nullptr;
  }
  return *this;
}

int LdapMessage::Type() const { return msg_ == nullptr ? -1 : ldap_msgtype(msg_); }

LdapConn& LdapConn::operator=(LdapConn&& o) noexcept {
  if (this != &o) {
    Close();
    ld_ = o.ld_;
    answer_ = o.answer_;
    o.ld_ = nullptr;
  }
  return *this;
}

void LdapConn::Close() {
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

Error LdapError(int rc, std::string_view diagnostic) {
  std::string text = Sprintf("LDAP Result Code %d \"%s\"", rc, ldap_err2string(rc));
  if (!diagnostic.empty()) text += ": " + std::string(diagnostic);
  return Error(std::move(text), KindOf(rc));
}

Error LdapConn::ErrorFor(int rc) const {
  std::string diag;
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    timeval tv = ToTimeval(left);
    LDAPMessage* msg = nullptr;
    int rc = ldap_result(ld_, msgid, LDAP_MSG_ONE, &tv, &msg);
    if (rc > 0) return LdapMessage(msg);
    if (rc < 0) {
      int code = LDAP_OTHER;
      ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
      return std::unexpected(ErrorFor(code == LDAP_SUCCESS ? LDAP_OTHER : code));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
      return std::unexpected(LdapError(
          LDAP_TIMEOUT, Sprintf("no answer from the directory within %.1f seconds",
                                static_cast<double>(answer_.count()) / 1000.0)));
    }
  }
}

namespace {

// Simple bind, awaited with the answer time-out.
Status simpleBind(LdapConn& conn, const std::string& name, const std::string& password,
                  std::chrono::milliseconds answer, ADFailure& failure) {
  failure = ADFailure::kCredentialsRefused;
  if (password.empty()) {
    return Fail(LdapError(LDAP_PARAM_ERROR, "empty password not allowed by the client"));
  }
  failure = ADFailure::kOther;
  berval cred{};
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  int msgid = 0;
  int rc = ldap_sasl_bind(conn.Handle(), name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return Fail(conn.ErrorFor(rc));
  auto msg = conn.Await(msgid, std::chrono::steady_clock::now() + answer);
  if (!msg) {
    if (msg.error().Kind() == ErrorKind::kNetwork) failure = ADFailure::kTimedOut;
    return Fail(msg.error());
  }
  int result = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(conn.Handle(), msg->release(), &result, nullptr, &diag, nullptr, nullptr, 1);
  std::string diagText = diag != nullptr ? diag : "";
  if (diag != nullptr) ldap_memfree(diag);
  if (rc != LDAP_SUCCESS) return Fail(conn.ErrorFor(rc));
  if (result != LDAP_SUCCESS) {
    Error err = LdapError(result, diagText);
    if (err.Kind() == ErrorKind::kAuth) failure = ADFailure::kCredentialsRefused;
    return Fail(std::move(err));
  }
  failure = ADFailure::kNone;
  return Ok();
}

}  // namespace

Result<LdapConn> adConnection(const ADConnParams& params, ADFailure* failure) {
  const ADTimeouts& timeouts = params.Timeouts;
  ADFailure unused = ADFailure::kNone;
  ADFailure& why = failure != nullptr ? *failure : unused;
  why = ADFailure::kOther;
  DialFailure dial = DialFailure::kNone;
  if (!ProbeTCPHost(params.Host, params.Port, &dial)) {
    why = failureOf(dial);
    return Fail(Sprintf("AD host %s not reachable", params.Host.c_str()), ErrorKind::kNetwork);
  }
  InitLdapOnce();
  Encryption mode = params.ADEncryptionSelected();
  const bool ssl = mode.Method == "ssl";
  const bool startTls = mode.Method == "tls";

  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, LdapUrl(ssl, params.Host, params.Port).c_str());
  if (rc != LDAP_SUCCESS) return Fail(LdapError(rc, ""));
  LdapConn conn(ld, timeouts.answer);

  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // A search reference (Active Directory sends them) would otherwise be
  // chased and break paging after the first page; references are ignored.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval connectTv = ToTimeval(timeouts.connect);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectTv);
  // Bounds the synchronous StartTLS exchange.
  timeval answerTv = ToTimeval(timeouts.answer);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &answerTv);
  ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &connectCallbacks);
  inheritTrustSettings(ld);
  int require = params.ADTLSInsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  // The context loads the trusted certificates, a cost a plain connection
  // (which never starts TLS: no StartTLS, no referrals) need not pay.
  if (ssl || startTls) {
    int isServer = 0;
    rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
    if (rc != LDAP_OPT_SUCCESS) return Fail(conn.ErrorFor(rc == LDAP_OPT_ERROR ? LDAP_LOCAL_ERROR : rc));
  }

  StepEnd end;
  if (Status st = withWatchdog(conn, timeouts.connect, [ld] { return ldap_connect(ld); }, &end); !st) {
    // With LDAPS, a failure once the TCP connection stood is the handshake's.
    why = end.timedOut ? ADFailure::kTimedOut : (ssl && end.connected) ? ADFailure::kTLS : ADFailure::kOther;
    return Fail(st.error());
  }

  if (startTls) {
    Status st =
        withWatchdog(conn, timeouts.connect, [ld] { return ldap_start_tls_s(ld, nullptr, nullptr); }, &end);
    if (!st) {
      Log(kError, st.error().Text(), Echo::kConsole);
      why = end.timedOut ? ADFailure::kTimedOut : ADFailure::kTLS;
      return Fail(st.error());
    }
  }
  setSocketTimeouts(ld, timeouts.answer);
  if (Status st = simpleBind(conn, params.BindUsername, params.BindPassword, timeouts.answer, why); !st) {
    return Fail(st.error());
  }
  why = ADFailure::kNone;
  return conn;
}

Status ADAuthCheck(const ADConnParams& params, ADFailure* failure) {
  auto conn = adConnection(params, failure);
  if (!conn) return Fail(conn.error());
  conn->Close();
  return Ok();
}

bool ADAuthSuccess(const ADConnParams& params) {
  auto conn = adConnection(params);
  if (!conn) return false;
  conn->Close();
  return true;
}

}  // namespace vl
