/*
 * Reaches into the web views of a running GTK program from a test thread. Page scripts and
 * snapshots are posted to the main loop, where the view is looked up by its page name and an
 * asynchronous WebKit call is started; its callback fulfils a promise on which the calling thread
 * waits with a limit. The request object behind that promise is heap-allocated and handed along as
 * a raw pointer, so a late callback still finds it after the caller has given up. Focus, drag,
 * dialog and settings helpers run their GTK calls through run_on_main and read the results from
 * captured locals.
 */
#include "tests/web/page_inspector.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>

#include "tests/support/eventually.h"

namespace omvi::testing {

namespace {

// Depth-first search that stops at the first web view, so a second view in the same window is not
// found.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  // Frees the list cells only; the widgets still belong to their container.
  g_list_free(children);
  return found;
}

WebKitWebView* view_for_page(const std::string& page) {
  const std::string tail = "/" + page;
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next) {
    WebKitWebView* v = find_view(GTK_WIDGET(t->data));
    const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
    // Windows without a web view, and views that have no address yet, are passed over.
    if (!uri) continue;
    std::string u(uri);
    if (auto q = u.find_first_of("?#"); q != std::string::npos) u.resize(q);
    // The leading slash in the tail makes the whole last segment match: for "tab.html", an address
    // ending in "/tab.html?x=1" matches once cut at "?", while "/mytab.html" does not.
    if (u.size() >= tail.size() && u.compare(u.size() - tail.size(), tail.size(), tail) == 0) found = v;
  }
  g_list_free(tops);
  return found;
}

// The script's JSON text, or why there is none.
struct Outcome {
  std::optional<std::string> text;
  std::string error;
};

struct Pending {
  std::promise<Outcome> result;
};

// Per thread, so the callbacks on the main loop don't write here: they send the reason through the
// promise and the waiting thread stores it.
thread_local std::string last_error;

// Takes back ownership of the Pending, so both the failure path and the normal one free it after
// fulfilling the promise.
void evaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!value) {
    Outcome failed{std::nullopt, error ? error->message : "the script failed without a message"};
    g_clear_error(&error);
    p->result.set_value(std::move(failed));
    return;
  }
  std::optional<std::string> out;
  // JSON.stringify gives undefined for a function, for instance, which arrives here as a
  // non-string and is reported as an error.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  // Must be worked out before out is moved from on the next line.
  std::string why = out ? "" : "the result was not a string";
  p->result.set_value(Outcome{std::move(out), std::move(why)});
}

}  // namespace

std::optional<desktop::Json> evaluate_in_page(desktop::Desktop& app, const std::string& page, const std::string& script,
                                              std::chrono::milliseconds limit) {
  auto pending = std::make_unique<Pending>();
  auto future = pending->result.get_future();
  // An async function body: its awaited value comes back as JSON text.
  const std::string body = "return (async () => { " + script + " })().then((v) => JSON.stringify(v === undefined ? null : v));";
  // From here exactly one place frees the request: the branch without a view, the evaluated
  // callback, or the branch for a refused post. Running out of time frees nothing, as the callback
  // may still come.
  Pending* raw = pending.release();
  // Captures copies of page and body, because the caller may have timed out and returned before
  // this runs.
  const bool posted = app.post([raw, page, body] {
    WebKitWebView* view = view_for_page(page);
    if (!view) {
      std::unique_ptr<Pending> p(raw);
      p->result.set_value(Outcome{std::nullopt, "no view shows " + page});
      return;
    }
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   evaluated, raw);
  });
  if (!posted) {
    delete raw;
    return std::nullopt;
  }
  last_error.clear();
  if (future.wait_for(limit) != std::future_status::ready) {
    last_error = "no answer within the limit";
    return std::nullopt;
  }
  auto outcome = future.get();
  if (!outcome.text) {
    last_error = std::move(outcome.error);
    return std::nullopt;
  }
  // With exceptions turned off, bad text yields a discarded value instead of a throw.
  auto json = desktop::Json::parse(*outcome.text, nullptr, false);
  if (json.is_discarded()) {
    last_error = "the result was not JSON";
    return std::nullopt;
  }
  return json;
}

std::string last_page_error() { return last_error; }

std::optional<desktop::Json> wait_in_page(desktop::Desktop& app, const std::string& page, const std::string& script,
                                          const std::function<bool(const desktop::Json&)>& done,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<desktop::Json> last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round trip goes through the page's own event loop, so the page
    // moves on between two looks.
    last = evaluate_in_page(app, page, script, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (last && done(*last)) return last;
  }
  // Also reached when done never held, so a value here doesn't prove success; callers check it
  // themselves. A limit of zero gives null without a look.
  return last;
}

namespace {

struct PendingShot {
  std::string path;
  std::promise<bool> done;
};

void snapshot_ready(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingShot> p(static_cast<PendingShot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!surface) {
    g_clear_error(&error);
    p->done.set_value(false);
    return;
  }
  const bool ok = cairo_surface_write_to_png(surface, p->path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  p->done.set_value(ok);
}

}  // namespace

bool snapshot_page(desktop::Desktop& app, const std::string& page, const std::string& path,
                   std::chrono::milliseconds limit) {
  auto pending = std::make_unique<PendingShot>();
  pending->path = path;
  auto future = pending->done.get_future();
  // Same handover as in evaluate_in_page: the missing-view branch, snapshot_ready or the refused
  // post frees it, and a timeout leaves it to the callback.
  PendingShot* raw = pending.release();
  const bool posted = app.post([raw, page] {
    WebKitWebView* view = view_for_page(page);
    if (!view) {
      std::unique_ptr<PendingShot> p(raw);
      p->done.set_value(false);
      return;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                                 nullptr, snapshot_ready, raw);
  });
  if (!posted) {
    delete raw;
    return false;
  }
  // get() is reached only once the future is ready, so it cannot block past the limit.
  return future.wait_for(limit) == std::future_status::ready && future.get();
}

namespace {

void drag_data_get_cb(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* uris = static_cast<std::vector<std::string>*>(user);
  std::vector<gchar*> list;
  // Borrows the strings' own buffers, which is enough because GTK encodes the list into the
  // selection during the call. Two URIs make three entries, the last being the null that ends the
  // array.
  for (auto& u : *uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

}  // namespace

bool open_drag_source(desktop::Desktop& app, int x, int y, std::vector<std::string> uris) {
  bool shown = false;
  app.run_on_main([&] {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), 120, 60);
    gtk_window_move(GTK_WINDOW(win), x, y);
    // A label has no window of its own to receive button presses, so the event box around it
    // serves as the drag source.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // The list lives as long as the window.
    auto* kept = new std::vector<std::string>(std::move(uris));
    // The closure's destroy notifier deletes the list when the handler goes away with the box.
    g_signal_connect_data(box, "drag-data-get", G_CALLBACK(drag_data_get_cb), kept,
                          [](gpointer p, GClosure*) { delete static_cast<std::vector<std::string>*>(p); },
                          GConnectFlags(0));
    gtk_widget_show_all(win);
    shown = true;
  });
  return shown;
}

bool focus_page(desktop::Desktop& app, const std::string& page) {
  bool found = false;
  app.run_on_main([&] {
    WebKitWebView* view = view_for_page(page);
    if (!view) return;
    found = true;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a widget outside any window, get_toplevel returns the topmost ancestor, hence the type
    // check before presenting.
    if (GTK_IS_WINDOW(top)) gtk_window_present(GTK_WINDOW(top));
    gtk_widget_grab_focus(GTK_WIDGET(view));
  });
  return found;
}

std::optional<std::string> answer_dialog(desktop::Desktop& app, int response, std::chrono::milliseconds limit) {
  std::optional<std::string> answered;
  const auto look = [&] {
    app.run_on_main([&] {
      GList* tops = gtk_window_list_toplevels();
      // Stops after one answered dialog, so each call answers at most one even if several are
      // open.
      for (GList* t = tops; t && !answered; t = t->next) {
        GtkWidget* w = GTK_WIDGET(t->data);
        if (!GTK_IS_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(w));
        answered = std::string(GTK_IS_FILE_CHOOSER(w) ? "file: " : GTK_IS_MESSAGE_DIALOG(w) ? "message: " : "dialog: ") +
                   (title ? title : "");
        // Comes after the title has been copied, since a response handler may destroy the dialog
        // and its title with it.
        gtk_dialog_response(GTK_DIALOG(w), response);
      }
      g_list_free(tops);
    });
    return answered.has_value();
  };
  (void)eventually(look, limit);
  return answered;
}

void set_gtk_setting(desktop::Desktop& app, const std::string& name, bool on) {
  app.run_on_main([&] { g_object_set(gtk_settings_get_default(), name.c_str(), on ? TRUE : FALSE, nullptr); });
}

}  // namespace omvi::testing
