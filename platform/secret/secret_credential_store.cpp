/*
 * Keeps one secret per service name in the Secret Service, turning libsecret's asynchronous calls
 * into blocking ones. Loading, storing and clearing each hand drive two lambdas: one starts the
 * call, the other collects its result. In between, drive runs a private GLib context on the
 * calling thread until the call completes, with a timer that cancels it when the time-out passes.
 * A GError becomes a message whose prefix tells an unreachable service from one that failed.
 */
#include "platform/secret/secret_credential_store.h"

#include <libsecret/secret.h>

#include <functional>

namespace omvi::platform::secret {
namespace {

// Items are matched by the service and user attributes alone, because the flag leaves the schema
// name out of the match. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.ulmar.omvi.Session",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// One asynchronous libsecret call driven to its end on a private context.
struct Call {
  bool done = false;
  GAsyncResult* result = nullptr;
  static void on_done(GObject*, GAsyncResult* res, gpointer self) {
    auto* c = static_cast<Call*>(self);
    // GLib drops its own reference after the callback returns, so one is taken here for finish to
    // use; drive releases it.
    c->result = G_ASYNC_RESULT(g_object_ref(res));
    c->done = true;
  }
};

// No session bus or no secret service on it: the store cannot be reached at
// all. Anything else (a locked collection, no answer in time) is a failure
// of the store.
bool unreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
           error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  // Connecting to the bus itself failed (no address, no socket).
  return error->domain == G_IO_ERROR &&
         (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
          error->code == G_IO_ERROR_INVALID_ARGUMENT || error->code == G_IO_ERROR_NOT_SUPPORTED);
}

std::string describe(const GError* error, bool timed_out) {
  // Tested first because a time-out shows up as a cancellation error, whose own text says only
  // that the operation was cancelled.
  if (timed_out) return "Platform secure storage failure: the secret service did not answer in time";
  if (unreachable(error)) return std::string("Couldn't access platform secure storage: ") + error->message;
  return std::string("Platform secure storage failure: ") + error->message;
}

template <typename T>
Result<T, std::string> drive(std::chrono::milliseconds timeout,
                             const std::function<void(GCancellable*, Call*)>& start,
                             const std::function<Result<T, std::string>(GAsyncResult*, GError**)>& finish) {
  GMainContext* ctx = g_main_context_new();
  // Has to come before start: GLib delivers an asynchronous result to the context that is the
  // thread's default when the call begins, and only ctx is iterated below.
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  Call call;
  start(cancel, &call);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer, [](gpointer c) -> gboolean {
        // Cancelling does not end the loop by itself. The call still completes, normally with an
        // error, and on_done then sets done, so the Call on the stack outlives its use.
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  while (!call.done) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  GError* error = nullptr;
  Result<T, std::string> out = finish(call.result, &error);
  const bool cancelled = g_cancellable_is_cancelled(cancel);
  g_object_unref(call.result);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  // An error replaces whatever finish returned. A call that succeeded just as the timer fired has
  // no error and keeps its result.
  if (error) {
    std::string message = describe(error, cancelled);
    g_error_free(error);
    return unexpected(std::move(message));
  }
  return out;
}

class SecretCredentialStore final : public account::CredentialStore {
 public:
  explicit SecretCredentialStore(std::string service) : service_(std::move(service)) {}

  Result<std::optional<std::string>, std::string> load(std::chrono::milliseconds timeout) override {
    using R = Result<std::optional<std::string>, std::string>;
    return drive<std::optional<std::string>>(
        timeout,
        [&](GCancellable* c, Call* call) {
          secret_password_lookup(schema(), c, &Call::on_done, call, "service", service_.c_str(), "user",
                                 account::kCredentialUser, nullptr);
        },
        [](GAsyncResult* res, GError** error) -> R {
          gchar* secret = secret_password_lookup_finish(res, error);
          if (*error) return std::optional<std::string>();
          // No secret and no error means no matching item: a success with an empty optional,
          // distinct from a failed read.
          if (!secret) return std::optional<std::string>();
          std::string value(secret);
          secret_password_free(secret);
          return std::optional<std::string>(std::move(value));
        });
  }

  Result<void, std::string> store(const std::string& secret, std::chrono::milliseconds timeout) override {
    auto r = drive<bool>(
        timeout,
        [&](GCancellable* c, Call* call) {
          // An item with the same attributes is replaced, so repeated saves keep one item.
          secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, "Omvi sign-in", secret.c_str(), c,
                                &Call::on_done, call, "service", service_.c_str(), "user", account::kCredentialUser,
                                nullptr);
        },
        [](GAsyncResult* res, GError** error) -> Result<bool, std::string> {
          return static_cast<bool>(secret_password_store_finish(res, error));
        });
    if (!r) return unexpected(r.error());
    return {};
  }

  Result<void, std::string> clear(std::chrono::milliseconds timeout) override {
    auto r = drive<bool>(
        timeout,
        [&](GCancellable* c, Call* call) {
          secret_password_clear(schema(), c, &Call::on_done, call, "service", service_.c_str(), "user",
                                account::kCredentialUser, nullptr);
        },
        [](GAsyncResult* res, GError** error) -> Result<bool, std::string> {
          // False without an error means nothing matched. The value is not looked at afterwards,
          // so clearing an absent item succeeds.
          return static_cast<bool>(secret_password_clear_finish(res, error));
        });
    if (!r) return unexpected(r.error());
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<account::CredentialStore> make_secret_credential_store(std::string service) {
  return std::make_shared<SecretCredentialStore>(std::move(service));
}

}  // namespace omvi::platform::secret
