/*
 * Answers a test's requests from the GTK main loop. An accepted connection gets a Connection on
 * the heap, its one line is read asynchronously, handle picks the work by the request's "op", and
 * respond writes the reply and frees the Connection. A request must therefore reach respond
 * exactly once, directly or from the callback of an asynchronous WebKit call. Meanwhile the event
 * tap fills one shared record, which an "events" request empties.
 */
#include "test_hook.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "tapped_events.hpp"

namespace zilvane::node::shell {
namespace {

using nlohmann::json;

// What the shell has handed to the page since the last "events" request.
TappedEvents& tapped() {
  static TappedEvents events;
  return events;
}

// Owns a reference to conn and one to in, which respond drops; shell is borrowed and has to
// outlive the request.
struct Connection {
  Shell* shell;
  GSocketConnection* conn;
  GDataInputStream* in;
};

// Ends the request: c is deleted here, so no caller may touch it afterwards. The write is
// synchronous, so the main loop waits until the line is out or the write has failed.
void respond(Connection* c, const json& reply) {
  const std::string line = reply.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->conn));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(c->conn), nullptr, nullptr);
  g_object_unref(c->in);
  g_object_unref(c->conn);
  delete c;
}

json window_state(Shell& shell) {
  GtkWindow* w = shell.window();
  if (w == nullptr) return {{"exists", false}};
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // A window not yet realized has no GdkWindow; its state then counts as no flags, so "iconified"
  // is false.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const char* uri = shell.view() != nullptr ? webkit_web_view_get_uri(shell.view()) : nullptr;
  return {{"exists", true},
          {"title", gtk_window_get_title(w) != nullptr ? gtk_window_get_title(w) : ""},
          {"width", width},
          {"height", height},
          {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != 0},
          {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"active", gtk_window_is_active(w) != 0},
          {"uri", uri != nullptr ? uri : ""}};
}

// The main loop's longest gap between two turns of a timer that asks for
// one every 2 ms: how long the loop was kept from everything else. Started
// by the first "loop_gaps" request; each request reads and restarts the
// count, {"stop": true} ends the timer.
struct LoopGaps {
  guint source = 0;
  // In microseconds, like longest: the timer's last turn or the last request, whichever came
  // later.
  gint64 last = 0;
  gint64 longest = 0;
};

LoopGaps& loop_gaps() {
  static LoopGaps gaps;
  return gaps;
}

json read_loop_gaps(bool stop) {
  LoopGaps& g = loop_gaps();
  const gint64 now = g_get_monotonic_time();
  const bool running = g.source != 0;
  // The gap still open counts too, as a request may be handled before the timer's overdue turn:
  // with longest at 5000 and 40000 microseconds since last, the answer is 40 ms.
  const double longest_ms = running ? static_cast<double>(std::max(g.longest, now - g.last)) / 1000.0 : 0.0;
  if (stop && running) {
    g_source_remove(g.source);
    g.source = 0;
  } else if (!stop && !running) {
    g.source = g_timeout_add(2, [](gpointer) -> gboolean {
      LoopGaps& g = loop_gaps();
      const gint64 t = g_get_monotonic_time();
      g.longest = std::max(g.longest, t - g.last);
      g.last = t;
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  // Moved along with the count, so that time before this request is not counted again, and so that
  // a new timer's first turn has a start to measure from.
  g.last = now;
  g.longest = 0;
  return {{"longest_ms", longest_ms}};
}

void handle(Connection* c, const json& req) {
  Shell& shell = *c->shell;
  const std::string op = req.value("op", "");
  GtkWindow* w = shell.window();
  if (op == "window") return respond(c, window_state(shell));
  if (op == "loop_gaps") return respond(c, read_loop_gaps(req.value("stop", false)));
  if (op == "workers") return respond(c, {{"threads", shell.worker_threads()}});
  if (op == "messages") return respond(c, {{"received", shell.messages_received()}});
  if (op == "events") {
    auto taken = tapped().take();
    json events = json::array();
    for (const auto& record : taken.records) events.push_back(json::parse(record, nullptr, false));
    return respond(c, {{"events", std::move(events)}, {"dropped", taken.dropped}});
  }
  // The requests above can be answered without a window. Those below use w, except "tray", which
  // goes to the shell alone; without a window an unknown op is answered "no window" as well.
  if (w == nullptr && op != "tray") return respond(c, {{"error", "no window"}});
  if (op == "eval") {
    const std::string script = req.value("script", "");
    // A test may run its script in another script world than the page's
    // (the gate's, to reach the shell's handler as the gate does).
    const std::string world = req.value("world", "");
    // The script is the body of an async function: "return 1 + 1" is answered {"value":2}, and a
    // returned promise is awaited first. The length of -1 means NUL-terminated, and a null world
    // is the page's own. c has to stay alive until the callback responds.
    webkit_web_view_call_async_javascript_function(
        shell.view(), script.c_str(), -1, nullptr, world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* conn = static_cast<Connection*>(p);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (v == nullptr) {
            const std::string msg = error != nullptr ? error->message : "failed";
            if (error != nullptr) g_error_free(error);
            return respond(conn, {{"error", msg}});
          }
          json reply = {{"value", nullptr}};
          if (!jsc_value_is_undefined(v)) {
            gchar* text = jsc_value_to_json(v, 0);
            if (text != nullptr) reply["value"] = json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(v);
          respond(conn, reply);
        },
        c);
    return;
  }
  if (op == "resize") {
    gtk_window_resize(w, req.value("width", 100), req.value("height", 100));
    return respond(c, {{"ok", true}});
  }
  if (op == "iconify") {
    gtk_window_iconify(w);
    return respond(c, {{"ok", true}});
  }
  if (op == "close") {
    // As the owner closing the window; answered first, as the application
    // then ends.
    respond(c, {{"ok", true}});
    // c is gone after respond, so the idle callback is given the window alone.
    g_idle_add(
        [](gpointer w) -> gboolean {
          gtk_window_close(GTK_WINDOW(w));
          return G_SOURCE_REMOVE;
        },
        w);
    return;
  }
  if (op == "hide") {
    gtk_widget_hide(GTK_WIDGET(w));
    return respond(c, {{"ok", true}});
  }
  if (op == "snapshot") {
    // The page as the view draws it (the X server's copy of the window may
    // hold none of the view's composited content).
    auto* path = new std::pair<Connection*, std::string>(c, req.value("path", ""));
    webkit_web_view_get_snapshot(
        shell.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer p) {
          // Frees the pair when the callback ends; the Connection in it is freed by respond.
          std::unique_ptr<std::pair<Connection*, std::string>> job(static_cast<std::pair<Connection*, std::string>*>(p));
          cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          bool saved = false;
          if (shot != nullptr) {
            saved = cairo_surface_write_to_png(shot, job->second.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(shot);
          }
          respond(job->first, saved ? json{{"ok", true}} : json{{"error", "no snapshot"}});
        },
        path);
    return;
  }
  if (op == "tray") {
    shell.tray_menu_event(req.value("id", ""));
    return respond(c, {{"ok", true}});
  }
  respond(c, {{"error", "unknown op " + op}});
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer shell) {
  // The signal lends conn only for this call; the reference keeps it alive through the
  // asynchronous read.
  auto* c = new Connection{static_cast<Shell*>(shell), G_SOCKET_CONNECTION(g_object_ref(conn)), nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  g_data_input_stream_read_line_async(
      c->in, G_PRIORITY_DEFAULT, nullptr,
      [](GObject*, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Connection*>(p);
        gsize len = 0;
        gchar* line = g_data_input_stream_read_line_finish(c->in, res, &len, nullptr);
        const json req = line != nullptr ? json::parse(line, nullptr, false) : json();
        g_free(line);
        // A read without a line gives a null value, and text that does not parse a discarded one;
        // neither is an object, on which handle's req.value calls depend.
        if (!req.is_object()) return respond(c, {{"error", "a request is one JSON object on one line"}});
        handle(c, req);
      },
      c);
  return TRUE;
}

}  // namespace

// The shell has to outlive the listening: its address goes to the signal handler, and the service
// is not released here.
void start_test_hook(Shell& shell, const std::string& socket_path) {
  shell.set_event_tap([](const std::string& name, const std::string& payload, bool delivered) {
    // Kept as text: a parsed record costs several times its length.
    tapped().add(json{{"name", name}, {"payload", json::parse(payload, nullptr, false)}, {"delivered", delivered}}.dump());
  });
  ::unlink(socket_path.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  // Binding fails on a path that exists, hence the unlink before. When it fails for another
  // reason, the message is printed and the application runs on without the socket.
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                     nullptr, nullptr, &error)) {
    g_printerr("test hook: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(addr);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &shell);
  g_socket_service_start(service);
}

}  // namespace zilvane::node::shell
