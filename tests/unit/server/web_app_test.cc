#include "server/web_app.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "sync/run_state.h"
#include "web_fixture.h"

namespace vl {
namespace {

using WebAppTest = testing::WebFixture;

// The run's pushes go to the broker while the application serves; once it
// has stopped, a push no longer waits for a broker that is gone, and a new
// application's broker takes pushes again on its own channel.
TEST_F(WebAppTest, ARunPushNeverWaitsForAStoppedBroker) {
  auto channel = std::make_shared<StatusNotifierChannel>();
  auto app = std::make_unique<WebApp>(WebApp::Options{.data = &data_, .status = channel});
  CurrentRun run(channel);
  run.Update([](SyncRun& r) { r.Id = "R1"; });
  run.SendStatus();  // taken by the broker

  app->Stop();
  EXPECT_TRUE(channel->Closed());
  run.SendStatus();  // returns: nothing takes it any more
  app.reset();

  WebApp next({.data = &data_});
  CurrentRun nextRun(next.status());
  EXPECT_TRUE(next.status()->SendFor("{}", std::chrono::seconds(60)));
  nextRun.SendStatus();
}

// ServeApp serves until its stop is requested, whenever that comes, and
// then answers Ok (the process then exits with status 0).
TEST_F(WebAppTest, ServeAppReturnsOkOnceItsStopIsRequested) {
  {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(ServeApp(data_, "127.0.0.1:0", stop.get_token()));
  }
  {
    std::stop_source stop;
    Status served = Fail("not returned");
    std::jthread serving([&] { served = ServeApp(data_, "127.0.0.1:0", stop.get_token()); });
    stop.request_stop();
    serving.join();
    EXPECT_TRUE(served) << served.error().Text();
  }
}

}  // namespace
}  // namespace vl
