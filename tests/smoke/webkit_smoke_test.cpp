// A WebKitGTK 4.1 window opens on the X server and a message posted by the page's
// script (window.webkit.messageHandlers.omvi.postMessage) reaches C++.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

// Shared by the test and both callbacks. The callbacks run from the main loop on the test's own
// thread, so the fields need no lock.
struct State {
  GMainLoop* loop = nullptr;
  std::string message;
  bool timed_out = false;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The string is newly allocated for the caller, so it is copied into the state and then freed.
  gchar* text = jsc_value_to_string(value);
  state->message = text;
  g_free(text);
  g_main_loop_quit(state->loop);
}

gboolean on_timeout(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->timed_out = true;
  g_main_loop_quit(state->loop);
  // Removing the source here means its id is no longer valid once the loop has quit on a time-out.
  return G_SOURCE_REMOVE;
}

TEST(WebKitSmoke, PageScriptMessageReachesCpp) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "DISPLAY is not set: run the tests through scripts/test.sh";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open the X display";

  State state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail after "::" must equal the name registered below. Connecting before
  // registering leaves no gap in which a message could be missed.
  g_signal_connect(content, "script-message-received::omvi", G_CALLBACK(on_message), &state);
  ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(content, "omvi"));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Loading is asynchronous, so the script's message arrives while the loop below runs. The 42 is
  // computed in the page, which shows that the script was executed.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body><script>"
                            "window.webkit.messageHandlers.omvi.postMessage('hello ' + (6 * 7));"
                            "</script></body></html>",
                            "http://localhost/");
  const guint timer = g_timeout_add_seconds(60, on_timeout, &state);
  g_main_loop_run(state.loop);
  // A timer that fired has already removed itself. One still pending would hold a pointer to
  // `state`, which ends with this test.
  if (!state.timed_out) g_source_remove(timer);

  EXPECT_FALSE(state.timed_out) << "no message from the page within 60 s";
  EXPECT_EQ(state.message, "hello 42");

  gtk_widget_destroy(window);
  g_object_unref(content);
  g_main_loop_unref(state.loop);
}

}  // namespace
