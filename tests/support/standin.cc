#include "support/standin.h"

#include <httplib.h>

#include <stdexcept>

#include "base/strings.h"
#include "codec/json.h"

namespace vl::testing {
namespace {

// Builds the child's argument list: the binary path first, then one --name=value flag for each
// option that is always sent, then optional flags only when they are set. Example: port 40123 and
// failRate 0.25 give "--port=40123" and "--fail-rate=0.250000", since "%.6f" keeps six decimals.
std::vector<std::string> argvFor(const StandinOptions& o, int port) {
  std::vector<std::string> argv{VORNLINK_STANDIN_BINARY,
                                "--port=" + std::to_string(port),
                                "--username=" + o.username,
                                "--token-lifetime=" + std::to_string(o.tokenLifetime),
                                "--latency-ms=" + std::to_string(o.latencyMs),
                                "--fail-rate=" + Sprintf("%.6f", o.failRate),
                                "--threads=" + std::to_string(o.threads),
                                "--seed-groups=" + std::to_string(o.seedGroups),
                                "--seed-users=" + std::to_string(o.seedUsers)};
  if (!o.clientId.empty()) argv.push_back("--client-id=" + o.clientId);
  if (!o.failPath.empty()) argv.push_back("--fail-path=" + o.failPath);
  // HTTPS depends on certFile alone; keyFile is passed alongside it whatever it holds, which
  // matches the https() test.
  if (!o.certFile.empty()) {
    argv.push_back("--cert=" + o.certFile);
    argv.push_back("--key=" + o.keyFile);
  }
  // The flag switches logging off, so it is sent only when logBodies is false.
  if (!o.logBodies) argv.push_back("--no-body-log");
  // --retry-after is sent only together with rate limiting; a negative retryAfter is passed
  // through unchanged.
  if (o.rateLimitEvery > 0) {
    argv.push_back("--rate-limit-every=" + std::to_string(o.rateLimitEvery));
    argv.push_back("--retry-after=" + std::to_string(o.retryAfter));
  }
  return argv;
}

}  // namespace

// An attempt succeeds only if the "listening on" line appears within 10 s and the port then
// accepts within 5 s. Otherwise the child is stopped and a new port is tried. After the third
// failure, the thrown message carries the last child's stderr.
Standin::Standin(StandinOptions options) : options_(std::move(options)) {
  // The port may be taken between FreePort and the child's bind: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    // The password goes into VORN_STANDIN_PASSWORD in the child's environment instead of onto the
    // command line.
    child_ = std::make_unique<Child>(argvFor(options_, port_), "",
                                     std::map<std::string, std::string>{{"VORN_STANDIN_PASSWORD", options_.password}});
    if (child_->WaitForOutput("listening on", std::chrono::seconds(10)) && WaitForPort(port_, std::chrono::seconds(5))) {
      return;
    }
    child_->Stop();
  }
  throw std::runtime_error("vorn-standin did not start: " + child_->Err());
}

Standin::~Standin() = default;

std::string Standin::BaseUrl() const {
  return Sprintf("%s://127.0.0.1:%d", https() ? "https" : "http", port_);
}

// Each call builds a new httplib client, so calls share no connection state. GET and DELETE send
// no body; any other method string is sent as a POST with body as JSON.
std::string Standin::control(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client cli(BaseUrl());
  // The fixture talks to its own child on loopback; the client under test
  // is the one that verifies certificates.
  cli.enable_server_certificate_verification(false);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  httplib::Result res = method == "GET"      ? cli.Get(path)
                        : method == "DELETE" ? cli.Delete(path)
                                             : cli.Post(path, body, "application/json");
  if (!res) {
    // Say whether the stand-in is still there and what it printed: a
    // sanitizer report ends it, and this is where a test sees that.
    std::string why = "stand-in control " + path + ": " + httplib::to_string(res.error());
    if (!child_->Running()) why += " (the stand-in has exited)";
    const std::string err = child_->Err();
    // Only the last 8000 bytes of stderr are appended, so a long sanitizer report stays readable.
    // Example: 10000 bytes of stderr keep bytes 2000 onward.
    if (!err.empty()) why += "\nstand-in stderr:\n" + err.substr(err.size() > 8000 ? err.size() - 8000 : 0);
    throw std::runtime_error(why);
  }
  // Any status other than 200, including other 2xx codes, throws with the answer's body.
  if (res->status != 200) {
    throw std::runtime_error(Sprintf("stand-in control %s: %d %s", path.c_str(), res->status, res->body.c_str()));
  }
  return res->body;
}

std::string Standin::StateJson(bool withRequests) {
  // withRequests=false only adds requests=0 to the query of the same route.
  return control("GET", withRequests ? "/_standin/state" : "/_standin/state?requests=0", "");
}

standin::StateDump Standin::State(bool withRequests) {
  standin::StateDump d;
  // A decode failure throws with the decoder's text, so callers never receive a partly filled
  // dump.
  if (auto st = json::Decode(StateJson(withRequests), d); !st) {
    throw std::runtime_error("stand-in state: " + st.error().Text());
  }
  return d;
}

std::vector<standin::RequestRecord> Standin::Requests(std::string_view prefix) {
  std::vector<standin::RequestRecord> out;
  // Each call fetches a full dump with requests and moves out the matching records, keeping their
  // order; the default prefix keeps every record.
  for (auto& r : State().Requests) {
    if (r.Target.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

// The JSON text is forwarded as is, with no check on the client side.
void Standin::Configure(const std::string& json) { control("POST", "/_standin/config", json); }
void Standin::AddFault(const standin::Fault& fault) { control("POST", "/_standin/faults", json::Encode(fault)); }
void Standin::ClearFaults() { control("DELETE", "/_standin/faults", ""); }
void Standin::Seed(int groups, int users, int usersWithoutExternalId) {
  control("POST", "/_standin/seed", json::Encode(standin::SeedRequest{groups, users, usersWithoutExternalId}));
}
// The action routes take "{}" as their body; Reset, ClearLog and ExpireTokens differ only in the
// route they call.
void Standin::Reset() { control("POST", "/_standin/reset", "{}"); }
void Standin::ClearLog() { control("POST", "/_standin/clear-log", "{}"); }
void Standin::ExpireTokens() { control("POST", "/_standin/expire-tokens", "{}"); }

// ext.cnf is written first because the signing step reads it. The steps must run in this order,
// since the CA key and the CSR made earlier feed the signing.
TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  WriteFileOrDie(dir + "/ext.cnf",
                 "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                 "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  // Step one makes a self-signed P-256 CA valid for two days. Step two makes a key and a CSR for
  // CN=localhost. Step three signs the CSR with the CA. -nodes leaves the keys unencrypted.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/ca.key", "-out", c.caFile, "-days", "2", "-subj", "/CN=vornlink test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.keyFile,
       "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", c.caFile, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", c.certFile, "-days", "2", "-extfile", dir + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    // Each command runs with dir as its working directory. The first non-zero exit stops the
    // sequence and reports openssl's stderr.
    RunResult r = Run(argv, dir);
    if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
  return c;
}

}  // namespace vl::testing
