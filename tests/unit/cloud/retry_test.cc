// Rate-limit aware retries of cloud requests: reading Retry-After, choosing
// the wait, and the request path repeating (or not) with the sleeper, clock
// and jitter injected, so nothing here waits.
#include "cloud/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/request.h"
#include "util/files.h"
#include "log/log.h"
#include "support/process.h"

namespace vl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2015-10-21T07:28:00Z
const Time kNow(1445412480, 0, 0);

// Builds a scripted answer; the retry-after header is set only for a non-empty value, so
// answer(503) is a 503 with no header at all rather than one with an empty header.
HttpResponse answer(int code, std::string retryAfter = "") {
  HttpResponse r;
  r.StatusCode = code;
  r.Status = std::to_string(code) + (code == 429 ? " Too Many Requests" : code == 503 ? " Service Unavailable" : " OK");
  if (!retryAfter.empty()) r.Headers["retry-after"] = std::move(retryAfter);
  return r;
}

// Accepts whole non-negative seconds with spaces trimmed, or a GMT HTTP date taken as its distance
// from the given now: 07:28:30 against kNow at 07:28:00 is 30 s. Fractions, signs, words, numbers
// too large to hold and ISO timestamps all give nullopt.
TEST(RetryAfter, ReadsSecondsAndHttpDates) {
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"0", milliseconds(0)},
      {"1", seconds(1)},
      {" 120 ", seconds(120)},
      {"Wed, 21 Oct 2015 07:28:30 GMT", seconds(30)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", milliseconds(0)},  // in the past: no wait
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:30", std::nullopt},  // no zone
      {"2015-10-21T07:28:30Z", std::nullopt},
  };
  // Quoting makes surrounding spaces and the empty value visible when a row fails.
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << '"' << c.value << '"';
}

// A 429 is retried with or without a usable header, and a 503 only when its Retry-After parses.
// Other codes are final even when they name a wait. A named wait comes back unchanged whatever
// retry number and jitter are passed.
TEST(RetryWait, OnlyRateLimitAnswersAreRepeated) {
  struct Case {
    HttpResponse res;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {answer(429, "3"), seconds(3)},
      {answer(429, "Wed, 21 Oct 2015 07:28:10 GMT"), seconds(10)},
      {answer(503, "2"), seconds(2)},
      {answer(503), std::nullopt},  // a 503 without Retry-After is final
      {answer(503, "later"), std::nullopt},
      {answer(500, "1"), std::nullopt},
      {answer(502, "1"), std::nullopt},
      {answer(401, "1"), std::nullopt},
      {answer(200, "1"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryWait(c.res, 1, kNow, 0.5), c.want) << c.res.StatusCode;
}

// Without a named wait the step doubles with each retry. The wait lies between half the step
// (jitter 0) and just under the whole step (jitter near 1). For retries 1 to 3 that gives base/2,
// base and 2 × base, and at retry 4 it lands 1 ms under a 4000 ms step, with the fraction of a
// millisecond dropped.
TEST(RetryWait, BacksOffExponentiallyWithJitterWhenNoWaitIsNamed) {
  const HttpResponse res = answer(429);
  // Half the step with jitter 0, the whole step with jitter near 1.
  EXPECT_EQ(RetryWait(res, 1, kNow, 0), kRetryBackoffBase / 2);
  EXPECT_EQ(RetryWait(res, 2, kNow, 0), kRetryBackoffBase);
  EXPECT_EQ(RetryWait(res, 3, kNow, 0), kRetryBackoffBase * 2);
  EXPECT_EQ(RetryWait(res, 4, kNow, 0.999999), milliseconds(3999));
  // Capped, however many retries.
  EXPECT_EQ(RetryWait(res, 40, kNow, 0.999999), kRetryBackoffCap - milliseconds(1));
  // An unreadable header on a 429 counts as absent and falls back to backoff, whereas on a 503 it
  // made the answer final.
  EXPECT_EQ(RetryWait(answer(429, "junk"), 1, kNow, 0), kRetryBackoffBase / 2);
}

// DoVornHttpReq with the cloud replaced by a script of answers, and the
// sleeper recording instead of waiting.
class RetryRequestTest : public ::testing::Test {
 protected:
  // Retry takes the sleeper, the clock and the jitter in that order. Waits are recorded instead of
  // slept, the clock stays at kNow so HTTP-date waits come out exact, and jitter 0 makes every
  // backoff wait exactly half its step.
  void SetUp() override {
    ASSERT_TRUE(InitLogger(dir_.File("vl.log"), 10, 30));
    client_.Retry = {[this](milliseconds d) {
                       std::lock_guard lock(mu_);
                       slept_.push_back(d);
                     },
                     [] { return kNow; }, [] { return 0.0; }};
    // Answers each call from the front of script_ instead of the network, then with a plain 200
    // once the script is used up.
    client_.Hook = [this](std::string_view, std::string_view) -> std::optional<Result<HttpResponse>> {
      std::lock_guard lock(mu_);
      ++calls_;
      if (script_.empty()) return answer(200);
      HttpResponse next = script_.front();
      script_.erase(script_.begin());
      return next;
    };
    params_.Protocol = "http://";
    params_.Host = "127.0.0.1";
    params_.Port = "9";
    params_.Auth.AccessToken = "token";
    params_.Auth.TokenType = "Bearer";
    params_.Auth.ExpireDate = Time::Now().Add(std::chrono::hours(1));
  }
  // The retry limit is set through a free function rather than the fixture, so it goes back to 0
  // for tests that expect retries to be off.
  void TearDown() override {
    SetCloudRetryLimit(0);
    CloseLogger();
  }

  VornReply Get() {
    return DoVornHttpReq(kGet, "/api/scim/Users/?page=1&per_page=100", std::nullopt, "application/json", params_,
                         {.Client = &client_});
  }
  std::string LogText() { return testing::ReadFileOr(dir_.File("vl.log")); }

  testing::TempDir dir_;
  VornConnParams params_;
  CloudClientOptions client_;  // the cloud replaced by the script (its hook), the sleeper recording
  std::mutex mu_;  // guards the members below
  std::vector<HttpResponse> script_;
  std::vector<milliseconds> slept_;
  // Hook calls: the first try and every retry.
  int calls_ = 0;
};

// With limit 0 the 429 comes back at once, even though it names a 1 s wait.
TEST_F(RetryRequestTest, OffByDefaultTheRateLimitAnswerIsFinal) {
  script_ = {answer(429, "1")};
  const VornReply r = Get();
  EXPECT_EQ(r.StatusCode, 429);
  ASSERT_FALSE(r.Outcome);
  EXPECT_EQ(r.Outcome.error().Text(), "Vorn request could not be completed: 429, 429 Too Many Requests");
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(slept_.empty());
  EXPECT_EQ(LogText().find("Vorn HTTP Retry"), std::string::npos);
}

// The date is 5 s after kNow, so the waits are 2 s and 5 s. Each retry line gives its wait in ms
// and its place out of the limit.
TEST_F(RetryRequestTest, WaitsWhatTheCloudNamesAndLogsEachRetry) {
  SetCloudRetryLimit(3);
  script_ = {answer(429, "2"), answer(503, "Wed, 21 Oct 2015 07:28:05 GMT"), answer(200)};
  const VornReply r = Get();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.Outcome);
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(slept_, (std::vector<milliseconds>{seconds(2), seconds(5)}));
  const std::string log = LogText();
  EXPECT_NE(log.find("Vorn HTTP Retry: Method: GET | Params: /api/scim/Users/?page=1&per_page=100 | Status: 429 Too "
                     "Many Requests | Wait: 2000ms | Retry: 1 of 3"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Status: 503 Service Unavailable | Wait: 5000ms | Retry: 2 of 3"), std::string::npos) << log;
}

// The headerless 429s back off base/2 and then base. The third 429 becomes the result, and the
// scripted 200 is never asked for.
TEST_F(RetryRequestTest, StopsAfterTheLimitWithTheLastAnswer) {
  SetCloudRetryLimit(2);
  script_ = {answer(429), answer(429), answer(429), answer(200)};
  const VornReply r = Get();
  EXPECT_EQ(r.StatusCode, 429);
  EXPECT_FALSE(r.Outcome);
  EXPECT_EQ(calls_, 3);  // the first try and two retries
  EXPECT_EQ(slept_, (std::vector<milliseconds>{kRetryBackoffBase / 2, kRetryBackoffBase}));
}

// The count limit is at its maximum, so only the time bound can stop this. Each wait is just over
// half the bound: with a 60 s bound each would be 31 s, and 31 + 31 passes 60. So the second wait
// is refused before any sleep.
TEST_F(RetryRequestTest, StopsWhenTheWaitWouldPassTheTimeBound) {
  SetCloudRetryLimit(kMaxCloudRetryLimit);
  const auto step = std::chrono::duration_cast<seconds>(kMaxCloudRetryTime) / 2 + seconds(1);
  const std::string ra = std::to_string(step.count());
  script_ = {answer(429, ra), answer(429, ra), answer(200)};
  const VornReply r = Get();
  EXPECT_EQ(r.StatusCode, 429);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(slept_, (std::vector<milliseconds>{step}));
  EXPECT_NE(LogText().find("Vorn HTTP Retry abandoned"), std::string::npos);
}

// The request, each retry and the response are tagged with the run id the
// caller's context names, and with none outside a run.
TEST_F(RetryRequestTest, EveryLineOfARequestCarriesTheContextsRunId) {
  SetCloudRetryLimit(1);
  for (const char* id : {"run-42", ""}) {
    script_ = {answer(429, "1"), answer(200)};
    const RequestContext ctx{.RunId = id, .Client = &client_};
    EXPECT_TRUE(DoVornHttpReq(kGet, "/api/scim/Users/", std::nullopt, "application/json", params_, ctx).Outcome);
  }
  const std::string log = LogText();
  // Counting steps one character past each hit. "{id:}" does not occur inside a {id:run-42} line,
  // so the two rounds are counted apart.
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  for (const char* id : {"run-42", ""}) {
    const std::string tag = std::string("{id:") + id + "} Vorn HTTP ";
    EXPECT_EQ(count(tag + "Request: "), 1) << id << "\n" << log;
    EXPECT_EQ(count(tag + "Retry: "), 1) << id << "\n" << log;
    EXPECT_EQ(count(tag + "Response: "), 1) << id << "\n" << log;
  }
}

// Even with limit 3, each of these codes ends after one call, including a 503 that names no wait.
// A transport error, reported as status 0, is not retried either.
TEST_F(RetryRequestTest, OtherFailuresAreNeverRepeated) {
  SetCloudRetryLimit(3);
  for (int code : {500, 502, 503, 404, 401}) {
    calls_ = 0;
    script_ = {answer(code), answer(200)};
    EXPECT_EQ(Get().StatusCode, code);
    EXPECT_EQ(calls_, 1) << code;
  }
  calls_ = 0;
  client_.Hook = [this](std::string_view, std::string_view) -> std::optional<Result<HttpResponse>> {
    ++calls_;
    return Result<HttpResponse>(Fail("connection refused", ErrorKind::kNetwork));
  };
  EXPECT_EQ(Get().StatusCode, 0);
  EXPECT_EQ(calls_, 1);
  EXPECT_TRUE(slept_.empty());
}

}  // namespace
}  // namespace vl
