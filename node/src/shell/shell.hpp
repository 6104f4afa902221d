// The desktop application's shell: one GTK window hosting the web view with
// the front end, the bridge between the page and the application's
// commands and framework operations, the tray entry, the hand-over of a
// second start and the clean-up at exit. Business logic lives in the
// dispatcher's command bodies; the shell only carries calls and events.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_context.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zilvane::node::shell {

class Shell;

struct ShellOptions {
  ContextSettings settings;
  // Lets WebKitWebDriver drive the window (test build only): the
  // application then runs as a non-unique instance.
  bool automation = false;
  // Called once the window "main" exists (test build only).
  std::function<void(Shell&)> on_window;
};

// What a test hook may reach of a running shell.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const ApplicationContext& context() const = 0;
  virtual GtkWindow* window() const = 0;
  virtual WebKitWebView* view() const = 0;
  // Sends an event to the page (held until the page listens).
  virtual void emit(const std::string& name, std::string payload_json) = 0;
  virtual void tray_menu_event(const std::string& id) = 0;
  // Told of every event handed to the page, once the page's script has
  // taken it (delivered) or failed to.
  using EventTap = std::function<void(const std::string& name, const std::string& payload, bool delivered)>;
  virtual void set_event_tap(EventTap tap) = 0;
  // Threads of the shell's longer jobs (update checks, an install) not yet
  // joined, ended or not.
  virtual std::size_t worker_threads() const = 0;
  // Messages the page's calls have brought to the shell's handler.
  virtual std::size_t messages_received() const = 0;
};

// Builds the context on a thread of its own, runs the application until it
// ends and returns the process's exit code. `args` is the full command line.
int run(ShellOptions options, std::vector<std::string> args);

}  // namespace zilvane::node::shell
