// Directory connections: every directory operation opens its own
// connection (TCP probe, plain LDAP, LDAPS or plain + StartTLS, simple bind),
// uses it for one search or nothing, and closes it. No pool, nothing shared.
//
// TLS: each connection gets a TLS context of its own. The server certificate
// and its host name (checked against ADConnParams::Host) are verified unless
// ADTLSInsecureSkipVerify; roots, versions and ciphers are libldap's defaults
// (ldap.conf, LDAPTLS_CACERT). No client certificates.
//
// Time-outs (ADConnParams::Timeouts): a TCP probe of one second first; then 60 seconds
// for the LDAP connect, the LDAPS handshake included; then each answer the
// client waits for (the bind, StartTLS, every page of a search, every ranged
// fetch) must arrive within 120 seconds, so a server that hangs can never
// hang a sync. Two minutes is far above what a healthy directory needs for
// one page of 500 entries, even over a slow link.
//
// Errors carry libldap's result code and texts:
//   LDAP Result Code 49 "Invalid credentials": <server diagnostic>
// kAuth for refused credentials, kNetwork for connection failures and
// time-outs, kGeneric otherwise. Nothing here retries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/sync_config.h"

struct ldap;
struct ldapmsg;

namespace vl {

// One received LDAP message, owned; freed on destruction.
class LdapMessage {
 public:
  LdapMessage() = default;
  explicit LdapMessage(ldapmsg* msg) : msg_(msg) {}
  ~LdapMessage();
  LdapMessage(LdapMessage&& o) noexcept : msg_(o.msg_) { o.msg_ = nullptr; }
  LdapMessage& operator=(LdapMessage&& o) noexcept;
  LdapMessage(const LdapMessage&) = delete;
  LdapMessage& operator=(const LdapMessage&) = delete;

  ldapmsg* get() const { return msg_; }
  // Hands the message over (to ldap_parse_result with freeit set).
  ldapmsg* release() {
    ldapmsg* m = msg_;
    msg_ = nullptr;
    return m;
  }
  int Type() const;

 private:
  ldapmsg* msg_ = nullptr;
};

// An open directory connection, owned by one task. Move-only; Close() (and
// the destructor) unbinds and frees it; closing twice is harmless.
class LdapConn {
 public:
  LdapConn() = default;
  // `answer`: how long each answer awaited on the connection may take.
  LdapConn(ldap* ld, std::chrono::milliseconds answer) : ld_(ld), answer_(answer) {}
  ~LdapConn() { Close(); }
  LdapConn(LdapConn&& o) noexcept : ld_(o.ld_), answer_(o.answer_) { o.ld_ = nullptr; }
  LdapConn& operator=(LdapConn&& o) noexcept;
  LdapConn(const LdapConn&) = delete;
  LdapConn& operator=(const LdapConn&) = delete;

  void Close();
  bool IsOpen() const { return ld_ != nullptr; }
  ldap* Handle() const { return ld_; }
  std::chrono::milliseconds AnswerTimeout() const { return answer_; }

  // Waits for the next message of operation `msgid` until `deadline`. On
  // time-out the operation is abandoned and a kNetwork error answered.
  Result<LdapMessage> Await(int msgid, std::chrono::steady_clock::time_point deadline);
  // The error of a failed call on this connection (result code `rc`, with
  // the diagnostic message libldap kept for it).
  Error ErrorFor(int rc) const;

 private:
  ldap* ld_ = nullptr;
  std::chrono::milliseconds answer_{ADTimeouts{}.answer};
};

// Builds an error from a result code and an optional server diagnostic.
Error LdapError(int rc, std::string_view diagnostic);

// What kept a connection from being made and bound, for messages to people:
// the name did not resolve, nothing listened on the port, no answer in
// time, the TLS handshake (LDAPS or StartTLS) failed, or the bind was
// refused (an empty password included).
enum class ADFailure { kNone, kHostNotFound, kConnectionRefused, kTimedOut, kTLS, kCredentialsRefused, kOther };

// Probe, connect, secure and bind (see the top of this file). Unreachable
// host: "AD host <Host> not reachable" (the probe logs why). A failed
// StartTLS is logged at ERROR, echoed. An empty BindPassword is refused
// before anything is sent. On every failure the connection that was
// opened is closed before returning, and `failure` (when given) receives
// the cause. Waits as long as params.Timeouts allow.
Result<LdapConn> adConnection(const ADConnParams& params, ADFailure* failure = nullptr);

// True when adConnection succeeds; the connection is closed before returning.
bool ADAuthSuccess(const ADConnParams& params);
// The same test answering adConnection's error, and in `failure` its cause.
Status ADAuthCheck(const ADConnParams& params, ADFailure* failure = nullptr);

}  // namespace vl
