// zilvane-node-cmd NAME ['JSON']: dispatches one command of the desktop
// application without a window and prints its reply (exit status 0) or its
// error text (exit status 1). Events the command sends to the front end are
// printed to standard error as "event <name> <payload>". A test tool.
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "command_bodies.hpp"
#include "dispatcher.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: zilvane-node-cmd NAME ['JSON']\n";
    return 2;
  }
  using namespace zilvane::node;
  std::promise<Outcome> done;
  {
    AppHandle app;
    app.emit = [](std::string_view event, std::string payload) {
      std::cerr << "event " << event << ' ' << payload << '\n';
    };
    Dispatcher dispatcher(app);
    install_command_bodies(dispatcher);
    dispatcher.invoke(argv[1], argc == 3 ? argv[2] : "{}", [&done](Outcome o) { done.set_value(std::move(o)); });
    const Outcome out = done.get_future().get();
    if (out.ok) {
      std::cout << out.value << '\n';
      return 0;
    }
    std::cerr << out.value << '\n';
    return 1;
  }
}
