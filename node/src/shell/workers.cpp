#include "workers.hpp"

#include <pthread.h>

#include <utility>

namespace zilvane::node::shell {

Workers::Workers(CallRouter::Post post) : post_(std::move(post)), self_(std::make_shared<Workers*>(this)) {}

Workers::~Workers() {
  request_stop();
  join();
}

std::stop_source Workers::start(const char* name, std::function<void(std::stop_token)> job) {
  reap();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name, job = std::move(job), ended, post = post_, self = std::weak_ptr<Workers*>(self_)](
                          std::stop_token stop) mutable {
    pthread_setname_np(pthread_self(), name);
    job(stop);
    // What the job holds goes with it, on this thread, before it counts
    // as ended.
    job = nullptr;
    ended->store(true);
    if (post) {
      post([self] {
        if (auto workers = self.lock()) (*workers)->reap();
      });
    }
  });
  std::stop_source source = thread.get_stop_source();
  list_.push_back(Worker{std::move(ended), std::move(thread)});
  return source;
}

void Workers::reap() {
  // An ended job's thread has nothing left to do but return: the join
  // waits for that alone.
  list_.remove_if([](const Worker& w) { return w.ended->load(); });
}

void Workers::request_stop() {
  for (Worker& w : list_) w.thread.request_stop();
}

void Workers::join() { list_.clear(); }

}  // namespace zilvane::node::shell
