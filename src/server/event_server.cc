#include "server/event_server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "log/log.h"
#include "server/auth.h"

namespace vl {

// One open stream's mailbox.
struct EventPushServer::Client {
  Mutex mu;  // guards texts and ended
  std::condition_variable_any cv;
  std::deque<std::string> texts GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;    // the server is stopping
  bool elapsed GUARDED_BY(mu) = false;  // the keep-alive period is over (ElapseKeepAlive)
};

EventPushServer::EventPushServer(Router& router, std::shared_ptr<StatusNotifierChannel> notifier, Options opts)
    : router_(router), notifier_(std::move(notifier)), opts_(opts) {
  epsRoutes();
  broker_ = std::jthread([this](std::stop_token stop) { listen(stop); });
}

EventPushServer::~EventPushServer() { Stop(); }

void EventPushServer::epsRoutes() {
  std::vector<Middleware> middleware;
  if (opts_.gate) middleware.push_back(opts_.gate);
  router_.Group(std::move(middleware)).Get(
      "/sync/status", [this](http::Response& w, http::Request& r) { handleProgressStream(w, r); });
}

void EventPushServer::Stop() {
  std::set<std::shared_ptr<Client>> clients;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    clients = clients_;
  }
  for (const auto& c : clients) {
    MutexLock lock(c->mu);
    c->ended = true;
    c->cv.notify_all();
  }
  broker_.request_stop();
  if (broker_.joinable()) broker_.join();
}

void EventPushServer::ElapseKeepAlive() {
  std::set<std::shared_ptr<Client>> clients;
  {
    MutexLock lock(mu_);
    clients = clients_;
  }
  for (const auto& c : clients) {
    MutexLock lock(c->mu);
    c->elapsed = true;
    c->cv.notify_all();
  }
}

size_t EventPushServer::ClientCount() const {
  MutexLock lock(mu_);
  return clients_.size();
}

uint64_t EventPushServer::FanOuts() const {
  MutexLock lock(mu_);
  return fanOuts_;
}

void EventPushServer::listen(std::stop_token stop) {
  if (!notifier_) return;
  while (auto text = notifier_->Receive(stop)) {
    std::vector<std::shared_ptr<Client>> clients;
    {
      MutexLock lock(mu_);
      ++fanOuts_;
      clients.assign(clients_.begin(), clients_.end());
    }
    // With no client registered the text is dropped.
    for (const auto& c : clients) {
      MutexLock lock(c->mu);
      if (c->texts.size() >= opts_.mailboxDepth) c->texts.pop_front();
      c->texts.push_back(*text);
      c->cv.notify_one();
    }
  }
}

std::string EventPushServer::KeepAliveEvent(std::chrono::milliseconds period) {
  return Sprintf("event: keep-alive\ndata: %lld\n\n", static_cast<long long>(period.count()));
}

bool EventPushServer::addClient(const std::shared_ptr<Client>& c) {
  size_t n = 0;
  // The latest record is read without the lock. A text the broker hands out
  // between that read and the registration would miss this client although
  // it may be newer than the record read, so then the record is read again.
  // Texts are published a tick apart, so this ends after a try or two.
  for (;;) {
    uint64_t seen = 0;
    {
      MutexLock lock(mu_);
      if (stopping_ || clients_.size() >= opts_.maxClients) return false;
      seen = fanOuts_;
    }
    std::string first = opts_.latest ? opts_.latest() : std::string();
    MutexLock lock(mu_);
    if (stopping_ || clients_.size() >= opts_.maxClients) return false;
    if (fanOuts_ != seen) continue;
    if (!first.empty()) {
      MutexLock clientLock(c->mu);
      c->texts.push_back(std::move(first));
    }
    clients_.insert(c);
    n = clients_.size();
    break;
  }
  Log(kDebug, Sprintf("Client added. %zu registered clients", n), Echo::kConsole);
  metrics::AddProgressStreams(1);
  return true;
}

void EventPushServer::removeClient(const std::shared_ptr<Client>& c) {
  size_t n = 0;
  {
    MutexLock lock(mu_);
    if (clients_.erase(c) == 0) return;
    n = clients_.size();
  }
  Log(kDebug, Sprintf("Removed client. %zu registered clients", n), Echo::kConsole);
  metrics::AddProgressStreams(-1);
}

void EventPushServer::handleProgressStream(http::Response& w, http::Request&) {
  if (!w.CanStream()) {
    Log(kError, "Server sent event streaming unsupported", Echo::kConsole);
    http::Error(w, "Server sent event streaming unsupported", 500);
    return;
  }
  auto client = std::make_shared<Client>();
  if (!addClient(client)) {
    http::Error(w, "Too many open progress streams", 503);
    return;
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  // The stream itself runs after the handler returns, on the same worker.
  // A guard unregisters the client even if the producer never runs.
  auto guard = std::shared_ptr<void>(nullptr, [this, client](void*) { removeClient(client); });
  w.Stream([this, client, guard](http::StreamWriter& out) { stream(client, out); });
}

void EventPushServer::stream(const std::shared_ptr<Client>& c, http::StreamWriter& out) {
  const std::string keepAlive = KeepAliveEvent(opts_.keepAlive);
  // At once: the status line, the headers and a first event reach the
  // browser, whose page then knows the stream is open.
  out.Write(keepAlive);
  if (!out.Flush()) {
    removeClient(c);
    return;
  }
  c->mu.lock();
  while (!c->ended) {
    // Wakes on a text or the end, else after one keep-alive period.
    const auto deadline = std::chrono::steady_clock::now() + opts_.keepAlive;
    while (!c->ended && c->texts.empty() && !c->elapsed &&
           c->cv.wait_until(c->mu, deadline) == std::cv_status::no_timeout) {
    }
    c->elapsed = false;
    const bool woke = c->ended || !c->texts.empty();
    if (c->ended) break;
    std::deque<std::string> batch;
    batch.swap(c->texts);
    c->mu.unlock();
    // A client that closed its end goes now rather than after a failed write,
    // so its worker is free within one keep-alive period.
    if (out.ClientGone()) {
      c->mu.lock();
      break;
    }
    if (woke) {
      for (const auto& text : batch) out.Write("data: " + text + "\n\n");
    } else {
      // Idle: shows the page that the service is still there, and the
      // failed write that the client is not.
      out.Write(keepAlive);
    }
    const bool alive = out.Flush();
    c->mu.lock();
    if (!alive) break;
  }
  c->mu.unlock();
  removeClient(c);
}

}  // namespace vl
