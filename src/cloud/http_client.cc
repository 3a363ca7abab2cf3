/*
 * Runs HTTP exchanges over libcurl and turns each into a Result<HttpResponse>. A process-wide
 * share object, built on first use, lets every handle reuse DNS answers and TLS sessions behind
 * mutex callbacks. DoHttpRequest reuses one easy handle per thread and resets it before each
 * request, while DoHttpFormPost builds a fresh handle per call. Both set common options, then
 * method, body and headers. The onHeader and onBody callbacks fill an Exchange, which perform
 * turns into either a network error or a response. A thread-local limit, set by HttpTimeLimit
 * scopes, can tighten the timeouts of both.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "base/thread_annotations.h"

namespace vl {
namespace {

// Process-wide libcurl state: initialised once, never torn down (handles of
// threads that end late may still use it).
struct CurlGlobal {
  // The share handle that holds the shared DNS cache and TLS sessions.
  CURLSH* share = nullptr;
  // One per kind of shared data. libcurl locks and unlocks them in separate
  // callbacks around its own data, so they stay plain mutexes.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Function-local static initialisation runs the lambda once even under concurrent first calls, so
// curl_global_init and curl_share_init happen exactly once.
CurlGlobal& global() {
  static CurlGlobal* g = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* cg = new CurlGlobal;
    cg->share = curl_share_init();
    // The array has CURL_LOCK_DATA_LAST slots, so every curl_lock_data value indexes its own
    // mutex. The access mode is ignored: shared and exclusive access take the same mutex.
    curl_share_setopt(cg->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<CurlGlobal*>(p)->locks[d].lock();
    });
    curl_share_setopt(cg->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<CurlGlobal*>(p)->locks[d].unlock();
    });
    // This is the p that both callbacks cast back to CurlGlobal.
    curl_share_setopt(cg->share, CURLSHOPT_USERDATA, cg);
    // Connections themselves stay per handle: libcurl does not support
    // sharing its connection cache between threads.
    curl_share_setopt(cg->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(cg->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return cg;
  }();
  return *g;
}

// One easy handle per thread; its connection cache survives curl_easy_reset,
// which is what keeps connections alive between requests.
struct EasyHandle {
  // Null when curl_easy_init fails; callers check h before use.
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

// libcurl reads the list during the transfer without copying it, so this object must outlive
// curl_easy_perform.
struct HeaderList {
  curl_slist* list = nullptr;
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

struct Exchange {
  std::string statusLine;
  std::map<std::string, std::string> headers;
  std::string body;
  // Zeroed, so an empty first byte after perform means libcurl wrote no message.
  char error[CURL_ERROR_SIZE] = {};
};

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head. That blank line has no colon and is ignored. Returning anything but size * n makes
// libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"; a later response
    // (after a redirect) replaces an earlier one.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    ex->statusLine.assign(rest);
    // Dropping earlier headers and body keeps only the final response of a redirect chain.
    ex->headers.clear();
    ex->body.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // For example, "Content-Type: text/html\r\n" is stored as "content-type" -> "text/html".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    ex->headers[std::move(name)] = std::string(value);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

// "Get", "Post": the method as Go's HTTP client names it in its errors.
std::string methodWord(std::string_view method) {
  std::string w(method);
  // The first character is kept as given: "POST" gives "Post".
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// Called for every request, after any reset, because the options do not survive curl_easy_reset.
// Exchange ex must outlive the perform, since the callbacks and the error buffer point into it.
void commonOptions(CURL* h, Exchange& ex, const HttpClientSettings& s) {
  curl_easy_setopt(h, CURLOPT_SHARE, global().share);
  // Without NOSIGNAL, libcurl may use signals for DNS timeouts, which is not usable from several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.ConnectTimeout.count()));
  if (!s.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.CAFile.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
}

// CURLOPT_POSTFIELDS keeps only the pointer, so the body's bytes must stay valid until perform
// returns. A body with a method other than POST keeps the body and only renames the verb. NOBODY
// makes HEAD skip waiting for a body.
void setMethodAndBody(CURL* h, std::string_view method, std::optional<std::string_view> body) {
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
}

// The given headers and nothing else curl would add on its own.
void headerList(HeaderList& hl, const HttpHeaders& headers) {
  bool accept = false, expect = false, contentType = false;
  for (const auto& [name, value] : headers) {
    accept |= EqualFold(name, "Accept");
    expect |= EqualFold(name, "Expect");
    contentType |= EqualFold(name, "Content-Type");
    // In libcurl, "Name;" sends the header with an empty value, whereas "Name:" would remove it.
    hl.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A bare "Name:" removes the header curl would otherwise add itself, such as the form content
  // type that POSTFIELDS implies.
  if (!accept) hl.Add("Accept:");
  if (!expect) hl.Add("Expect:");
  if (!contentType) hl.Add("Content-Type:");
}

TransportFailure failureOf(CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kHostNotFound;
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      // The OS errno tells a refused connection from one that timed out.
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
      return err == ECONNREFUSED ? TransportFailure::kConnectionRefused
             : err == ETIMEDOUT  ? TransportFailure::kTimedOut
                                 : TransportFailure::kOther;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::kTLS;
    default:
      return TransportFailure::kOther;
  }
}

Result<HttpResponse> perform(CURL* h, Exchange& ex, std::string_view method, const std::string& url,
                             TransportFailure* failure = nullptr) {
  // A response code of 0 means no status line arrived at all.
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // The error buffer is more specific than the generic text for rc, so it is preferred when
  // filled.
  std::string cause = ex.error[0] != '\0' ? std::string(ex.error) : std::string(curl_easy_strerror(rc));
  if (failure != nullptr) *failure = rc != CURLE_OK && code == 0 ? failureOf(h, rc) : TransportFailure::kNone;
  // For example, an unresolvable host with code 0 gives an error starting with `Get "<url>": `
  // followed by the cause.
  if (rc != CURLE_OK && code == 0) {
    return Fail(Sprintf("%s \"%s\": %s", methodWord(method).c_str(), url.c_str(), cause.c_str()),
                ErrorKind::kNetwork);
  }
  HttpResponse r;
  r.StatusCode = static_cast<int>(code);
  // Falls back to the bare number when no status line was recorded.
  r.Status = ex.statusLine.empty() ? std::to_string(code) : std::move(ex.statusLine);
  r.Body = std::move(ex.body);
  r.Headers = std::move(ex.headers);
  // The head arrived but the transfer failed later, for example by stalling mid-body.
  if (rc != CURLE_OK) r.BodyError = Error(cause, ErrorKind::kNetwork);
  return r;
}

}  // namespace

std::string EncodeForm(const std::map<std::string, std::string>& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    // Part 0 encodes the key and part 1 the value, with "=" between them. For example, {"a b":
    // "x/y"} gives "a+b=x%2Fy".
    for (int part = 0; part < 2; ++part) {
      for (unsigned char c : part == 0 ? key : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      if (part == 0) out += '=';
    }
  }
  return out;
}

namespace {
// Empty means no limit; HttpTimeLimit sets and restores it.
thread_local std::optional<std::chrono::milliseconds> tTimeLimit;  // see HttpTimeLimit

// Applies the calling thread's HttpTimeLimit, if any, to the whole exchange.
void applyTimeLimit(CURL* h) {
  if (!tTimeLimit) return;
  // Setting it after commonOptions overrides that function's connect timeout, so no phase can
  // exceed the limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(tTimeLimit->count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tTimeLimit->count()));
}
}  // namespace

// Saving the enclosing value and restoring it on destruction is what lets scopes nest.
HttpTimeLimit::HttpTimeLimit(std::chrono::milliseconds limit) : outer_(tTimeLimit) { tTimeLimit = limit; }
HttpTimeLimit::~HttpTimeLimit() { tTimeLimit = outer_; }

Result<HttpResponse> DoHttpFormPost(const std::string& url, const std::map<std::string, std::string>& form,
                                    const HttpClientSettings& s, TransportFailure* failure) {
  EasyHandle fresh;  // the token request gets a client of its own
  // Preset so that a handle that cannot be created still reports a cause; perform overwrites it.
  if (failure != nullptr) *failure = TransportFailure::kOther;
  if (fresh.h == nullptr) return Fail("cannot create an HTTP client", ErrorKind::kNetwork);
  Exchange ex;
  commonOptions(fresh.h, ex, s);
  curl_easy_setopt(fresh.h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.FormPostTimeout.count()));
  // The connect phase may not outlast the whole exchange.
  if (s.ConnectTimeout > s.FormPostTimeout) {
    curl_easy_setopt(fresh.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.FormPostTimeout.count()));
  }
  // The thread's limit applies here only when it is tighter than FormPostTimeout.
  if (tTimeLimit && *tTimeLimit < s.FormPostTimeout) applyTimeLimit(fresh.h);
  std::string body = EncodeForm(form);
  // body is a local that outlives perform, as POSTFIELDS requires.
  setMethodAndBody(fresh.h, "POST", body);
  HeaderList hl;
  headerList(hl, {{"Content-Type", "application/x-www-form-urlencoded"}});
  curl_easy_setopt(fresh.h, CURLOPT_HTTPHEADER, hl.list);
  curl_easy_setopt(fresh.h, CURLOPT_URL, url.c_str());
  return perform(fresh.h, ex, "POST", url, failure);
}


Result<HttpResponse> DoHttpRequest(std::string_view method, const std::string& url,
                                   std::optional<std::string_view> body, const HttpHeaders& headers,
                                   const HttpClientSettings& s) {
  // One handle per thread, cleaned up when the thread exits. Keeping it keeps that thread's open
  // connections.
  thread_local EasyHandle handle;
  if (handle.h == nullptr) return Fail("cannot create an HTTP client", ErrorKind::kNetwork);
  CURL* h = handle.h;
  // Clears the previous request's options, including its header list pointer, before new ones are
  // set.
  curl_easy_reset(h);
  Exchange ex;
  commonOptions(h, ex, s);
  // No deadline for the whole exchange (a large page may take long), but a
  // transfer that moves no byte for StallTimeout is abandoned.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Below 1 byte/s for StallTimeout seconds, libcurl abandons the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.StallTimeout.count()));
  applyTimeLimit(h);
  setMethodAndBody(h, method, body);
  HeaderList hl;
  headerList(hl, headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl.list);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // No failure pointer is passed, so no TransportFailure category is computed.
  return perform(h, ex, method, url);
}

}  // namespace vl
