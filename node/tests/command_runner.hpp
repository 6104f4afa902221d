// Calls the application's commands in process, through the dispatcher with
// every body installed, as the front end's bridge does.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "command_bodies.hpp"
#include "dispatcher.hpp"

namespace zilvane::node {

class CommandRunner {
 public:
  explicit CommandRunner(const ConfigScope& config_scope = {}) { install_command_bodies(dispatcher_, config_scope); }

  // The reply (ok) or the error text; "no reply" when none came in time.
  Outcome operator()(std::string_view name, std::string args = "{}") {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto reply = done->get_future();
    dispatcher_.invoke(name, std::move(args), [done](Outcome o) { done->set_value(std::move(o)); });
    if (reply.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return Outcome{false, "no reply"};
    return reply.get();
  }

 private:
  Dispatcher dispatcher_;
};

}  // namespace zilvane::node
