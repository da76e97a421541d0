#include "shell/window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <future>
#include <mutex>

#include "commands/channel_message.h"
#include "commands/invocation.h"
#include "shell/assets.h"

namespace tsr_launcher::window_shell {

namespace {

constexpr const char* kScheme = "tsr";
constexpr const char* kStartUri = "tsr://app/index.html";

void log_line(const std::string& text) { std::fprintf(stderr, "[launcher] %s\n", text.c_str()); }

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> f) {
  auto holder = std::make_unique<std::function<void()>>(std::move(f));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, holder.release(), delete_queued);
}

// Dialogs asked from task threads: the work moves to the main thread and the
// task waits for the answer. Pending questions are cancelled when the window
// goes, so no task waits forever.
class GtkDialogs : public Dialogs {
 public:
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  std::optional<std::string> pick_folder(const std::string& title, const std::optional<std::string>& start) override {
    return choose(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, start, {}, {});
  }
  std::optional<std::string> pick_file(const std::string& title, const std::string& filter_name,
                                       const std::string& extension,
                                       const std::optional<std::string>& start) override {
    return choose(title, GTK_FILE_CHOOSER_ACTION_OPEN, start, filter_name, extension);
  }
  void message(const std::string& text) override { ask(text, false); }
  bool confirm(const std::string& text) override { return ask(text, true); }

  // Main thread: a message box whose answer goes to `done`.
  void show_message_box(const std::string& text, bool with_cancel, std::function<void(bool)> done) {
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    // GLib owns the callback from here and frees it with the handler.
    auto* holder = std::make_unique<std::function<void(bool)>>(std::move(done)).release();
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* f = static_cast<std::function<void(bool)>*>(data);
          (*f)(response == GTK_RESPONSE_OK);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        holder, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  void cancel_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& p : pending_) p->set_value(nlohmann::ordered_json());
    pending_.clear();
  }

 private:
  using Answer = std::promise<nlohmann::ordered_json>;
  struct ChooserContext {
    GtkDialogs* self;
    std::shared_ptr<Answer> answer;
  };

  static void on_chooser_response(GtkNativeDialog* d, gint response, gpointer data) {
    std::unique_ptr<ChooserContext> c(static_cast<ChooserContext*>(data));
    nlohmann::ordered_json value;
    if (response == GTK_RESPONSE_ACCEPT) {
      // A path only: remote locations have none and count as cancelled.
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        value = std::string(path);
        g_free(path);
      }
    }
    c->self->answer(c->answer, std::move(value));
    g_object_unref(d);
  }

  std::shared_ptr<Answer> open_question() {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    auto p = std::make_shared<Answer>();
    pending_.push_back(p);
    return p;
  }
  void answer(const std::shared_ptr<Answer>& p, nlohmann::ordered_json value) {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (*it == p) {
        p->set_value(std::move(value));
        pending_.erase(it);
        return;
      }
    }
  }

  std::optional<std::string> choose(const std::string& title, GtkFileChooserAction action,
                                    const std::optional<std::string>& start, const std::string& filter_name,
                                    const std::string& extension) {
    auto p = open_question();
    if (!p) return std::nullopt;
    auto result = p->get_future();
    run_on_main([this, p, title, action, start, filter_name, extension] {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(title.c_str(), parent_, action, nullptr, nullptr);
      if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
      if (!extension.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_name.c_str());
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
      auto ctx = std::make_unique<ChooserContext>(ChooserContext{this, p});
      g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), ctx.release());
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    auto v = result.get();
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }

  bool ask(const std::string& text, bool with_cancel) {
    auto p = open_question();
    if (!p) return false;
    auto result = p->get_future();
    run_on_main([this, p, text, with_cancel] {
      show_message_box(text, with_cancel, [this, p](bool ok) { answer(p, ok); });
    });
    auto v = result.get();
    return v.is_boolean() && v.get<bool>();
  }

  GtkWindow* parent_ = nullptr;  // main thread only
  std::mutex mutex_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Answer>> pending_;
};

struct WindowShell::Impl : EventSink {
  explicit Impl(App& a) : app(a) {}

  // Events queue up here and one idle callback hands them to the page in order.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    const auto dump = [](const nlohmann::ordered_json& j) {
      return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    };
    std::string script = "window.__tsrEvent&&window.__tsrEvent(" + dump(nlohmann::ordered_json(event)) + "," +
                         dump(payload) + ")";
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(script));
    if (events.size() == 1 && !draining) {
      draining = true;
      g_idle_add(+[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->drain_events();
        return G_SOURCE_REMOVE;
      }, this);
    }
  }

  // Runs on the GTK thread: window calls are made there only.
  void main_window(std::string_view op) override {
    auto* text = new std::string(op);
    g_idle_add(+[](gpointer data) -> gboolean {
      auto* p = static_cast<std::pair<Impl*, std::string*>*>(data);
      if (GtkWindow* w = p->first->window) {
        if (*p->second == "minimize")
          gtk_window_iconify(w);
        else if (*p->second == "restore")
          gtk_window_deiconify(w);
        else if (*p->second == "focus")
          gtk_window_present(w);
      }
      delete p->second;
      delete p;
      return G_SOURCE_REMOVE;
    }, new std::pair<Impl*, std::string*>(this, text));
  }

  void drain_events() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(events_mutex);
      batch.swap(events);
      draining = false;
    }
    if (!view) return;
    for (const auto& script : batch)
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void build();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void window_op(const std::string& op);

  App& app;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  JSCContext* reply_context = nullptr;
  std::shared_ptr<GtkDialogs> dialogs = std::make_shared<GtkDialogs>();
  std::mutex events_mutex;
  std::deque<std::string> events;
  bool draining = false;
  int exit_code = 0;
  bool loop_running = false;
  std::vector<std::function<void()>> loaded;
  std::string page_uri;  // the address of the document the view shows now
};

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const assets::Asset* asset = assets::find(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", assets::content_security_policy("").c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Replies to the page from any thread; the WebKit calls run on the main one.
// Reply values are made in the shell's own script context: the context of a
// message does not outlive its handler.
ReplySlot reply_slot(WebKitScriptMessageReply* reply, JSCContext* context) {
  struct Held {
    Held(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto held = std::make_shared<Held>(reply, context);
  return ReplySlot([held](Outcome outcome) {
    run_on_main([held, text = envelope(outcome)] {
      JSCValue* v = jsc_value_new_string(held->context, text.c_str());
      webkit_script_message_reply_return_value(held->reply, v);
      g_object_unref(v);
    });
  });
}

}  // namespace

void WindowShell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the window's own page may use the channel. Navigation away from it
  // is refused, so this holds unless that guard fails; then a foreign page
  // gets no answer at all.
  if (!assets::is_own_page(page_uri)) {
    log_line("refused a message from " + assets::loggable(page_uri.empty() ? "an unknown page" : page_uri));
    return;
  }
  ReplySlot slot = reply_slot(reply, reply_context);
  // The page sends JSON text; the launcher parses it itself, with a bound on
  // size and nesting, instead of having the script engine convert a value.
  if (!jsc_value_is_string(value)) return slot(Outcome::failure("invalid message: expected JSON text"));
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
  channel::Message m = channel::parse_message(std::string_view(data ? data : "", data ? size : 0));
  if (bytes) g_bytes_unref(bytes);
  channel::ShellHandlers handlers;
  handlers.window = [this](const std::string& op) { window_op(op); };
  handlers.dialog = [this](const std::string& kind, const std::string& text, const ReplySlot& reply) {
    const bool confirm = kind == "confirm";
    dialogs->show_message_box(text, confirm, [reply, confirm](bool ok) {
      reply(confirm ? Outcome::answer(ok) : Outcome::answer(nullptr));
    });
  };
  channel::deliver(app, std::move(m), slot, handlers);
}

gboolean WindowShell::Impl::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // what an allowed navigation loads
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  }
  // The launcher has one window; its page never opens another.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && assets::is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  log_line("refused navigation to " + assets::loggable(uri ? uri : "an unknown address"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WindowShell::Impl::window_op(const std::string& op) {
  if (!window) return;
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (op == "close") {
    gtk_window_close(window);
  } else if (op == "drag") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  }
}

void WindowShell::Impl::build() {
  context = webkit_web_context_new_ephemeral();
  // One context for the life of the process: tearing a script VM down while
  // WebKit runs buys nothing, as the process ends with its window.
  static JSCContext* const shared_reply_context = jsc_context_new();
  reply_context = shared_reply_context;
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tsr", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tsr",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     return static_cast<Impl*>(data)->decide_policy(decision, type);
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       const char* uri = webkit_web_view_get_uri(v);
                       self->page_uri = uri ? uri : "";
                     }
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto callbacks = std::move(self->loaded);
                     self->loaded.clear();
                     for (auto& f : callbacks) f();
                   }),
                   this);

  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, kProductName);
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, FALSE);
  dialogs->set_parent(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->view = nullptr;
                     self->window = nullptr;
                     self->dialogs->set_parent(nullptr);
                     self->dialogs->cancel_all();
                     self->app.on_window_destroyed();
                     if (self->loop_running) gtk_main_quit();
                   }),
                   this);
  webkit_web_view_load_uri(view, kStartUri);
}

WindowShell::WindowShell(App& app) : impl_(std::make_unique<Impl>(app)) {
  impl_->build();
  app.attach_shell(impl_.get(), impl_->dialogs, [this](int code) { stop(code); });
}

WindowShell::~WindowShell() {
  impl_->app.detach_shell();
  impl_->dialogs->cancel_all();
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  if (impl_->context) g_object_unref(impl_->context);
}

int WindowShell::run() {
  gtk_widget_show_all(GTK_WIDGET(impl_->window));
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code;
}

void WindowShell::stop(int code) {
  // Queued behind the reply of the command that asked for it, so the page
  // still gets its answer.
  auto job = std::make_unique<std::pair<Impl*, int>>(impl_.get(), code);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<std::pair<Impl*, int>*>(data);
        j->first->exit_code = j->second;
        if (j->first->window) gtk_window_close(j->first->window);
        return G_SOURCE_REMOVE;
      },
      job.release(), +[](gpointer data) { delete static_cast<std::pair<Impl*, int>*>(data); });
}

void WindowShell::on_loaded(std::function<void()> f) { impl_->loaded.push_back(std::move(f)); }

void WindowShell::evaluate(const std::string& script,
                           std::function<void(std::optional<std::string>, std::string)> done) {
  if (!impl_->view) return done(std::nullopt, "the window is closed");
  // Owned by the completion callback, which frees it.
  auto* holder =
      std::make_unique<std::function<void(std::optional<std::string>, std::string)>>(std::move(done)).release();
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>, std::string)>> f(
            static_cast<std::function<void(std::optional<std::string>, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
          std::string message = error ? error->message : "script failed";
          if (error) g_error_free(error);
          return (*f)(std::nullopt, message);
        }
        char* json_text = jsc_value_to_json(value, 0);
        std::optional<std::string> out;
        if (json_text) out = std::string(json_text);
        g_free(json_text);
        g_object_unref(value);
        (*f)(out, "");
      },
      holder);
}

void WindowShell::close() {
  if (impl_->window) gtk_window_close(impl_->window);
}

}  // namespace tsr_launcher::window_shell
