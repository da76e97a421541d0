#include "shell/test_shell.h"

#include <sys/random.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <set>

#include "commands/channel_message.h"
#include "commands/invocation.h"
#include "shell/assets.h"

namespace tsr_launcher::test_shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---- scripted dialogs ----

void ScriptedDialogs::push(nlohmann::ordered_json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<nlohmann::ordered_json> ScriptedDialogs::asked() {
  std::lock_guard lock(mutex_);
  return asked_;
}

nlohmann::ordered_json ScriptedDialogs::next(const char* kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  asked_.push_back({{"kind", kind}, {"text", text}});
  if (answers_.empty()) return nullptr;
  auto a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::optional<std::string> ScriptedDialogs::pick_folder(const std::string& title, const std::optional<std::string>&) {
  auto a = next("pick_folder", title);
  if (a.is_string()) return a.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> ScriptedDialogs::pick_file(const std::string& title, const std::string&,
                                                      const std::string&, const std::optional<std::string>&) {
  auto a = next("pick_file", title);
  if (a.is_string()) return a.get<std::string>();
  return std::nullopt;
}

void ScriptedDialogs::message(const std::string& text) { next("message", text); }

bool ScriptedDialogs::confirm(const std::string& text) {
  auto a = next("confirm", text);
  return a.is_boolean() && a.get<bool>();
}

// ---- server ----

namespace {

std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Posts work to the loop while the shell exists; afterwards it is dropped,
// so a task that finishes late never touches a dead shell.
struct Loop {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::forward<F>(f));
  }
};

class Session;

}  // namespace

struct TestShell::Impl : EventSink {
  Impl(App& a, std::shared_ptr<Dialogs> d) : app(a), dialogs(std::move(d)), acceptor(io), token(random_token()) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void main_window(std::string_view op) override {
    std::lock_guard lock(window_mutex);
    window_ops.emplace_back(op);
  }
  void accept();
  void close_window();
  void shutdown();

  App& app;
  std::shared_ptr<Dialogs> dialogs;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string token;
  unsigned short port = 0;
  std::shared_ptr<Loop> loop = std::make_shared<Loop>();
  std::set<std::shared_ptr<Session>> sessions;
  int exit_code = 0;
  bool closing = false;
  mutable std::mutex window_mutex;
  std::vector<std::string> window_ops;
  std::optional<asio::steady_timer> stop_timer;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TestShell::Impl& shell, tcp::socket socket) : shell_(shell), ws_(std::move(socket)) {}

  void accept(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(channel::kMaxMessageBytes);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->read();
    });
  }

  void send(std::string text) {
    if (closed_) return;
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write_next();
  }

  void close() {
    closing_ = true;
    if (queue_.empty()) do_close();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->handle(text);
      self->read();
    });
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->queue_.pop_front();
      if (!self->queue_.empty())
        self->write_next();
      else if (self->closing_)
        self->do_close();
    });
  }

  void do_close() {
    if (closed_) return;
    closed_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

  void finish() {
    closed_ = true;
    shell_.sessions.erase(shared_from_this());
  }

  // Delivers an answer on the loop; `text` is an envelope {"ok"|"err": ...}.
  ReplySlot reply_slot(std::int64_t id) {
    std::weak_ptr<Session> weak = shared_from_this();
    std::shared_ptr<Loop> loop = shell_.loop;
    return ReplySlot([weak, loop, id](Outcome outcome) {
      std::string env = envelope(outcome);
      std::string text = "{\"id\":" + std::to_string(id) + "," + env.substr(1);
      loop->post([weak, text = std::move(text)] {
        if (auto s = weak.lock()) s->send(text);
      });
    });
  }

  void handle(const std::string& text) {
    channel::Message m = channel::parse_message(text);
    if (!m.id) return;  // nowhere to send an answer
    channel::ShellHandlers handlers;
    handlers.window = [this](const std::string& op) {
      if (op == "close") asio::post(shell_.io, [shell = &shell_] { shell->close_window(); });
    };
    handlers.dialog = [this](const std::string& kind, const std::string& body, const ReplySlot& reply) {
      std::shared_ptr<Dialogs> dialogs = shell_.dialogs;
      shell_.app.tasks.post([dialogs, kind, body, reply] {
        if (kind == "confirm")
          reply(Outcome::answer(dialogs->confirm(body)));
        else {
          dialogs->message(body);
          reply(Outcome::answer(nullptr));
        }
      });
    };
    const ReplySlot reply = reply_slot(*m.id);
    channel::deliver(shell_.app, std::move(m), reply, handlers);
  }

  TestShell::Impl& shell_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool closed_ = false;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(TestShell::Impl& shell, tcp::socket socket) : shell_(shell), stream_(std::move(socket)) {}

  void start() { read(); }

 private:
  void read() {
    req_ = {};
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignore;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
        return;
      }
      self->req_ = self->parser_->release();
      self->handle();
    });
  }

  bool allowed(std::string_view target) const {
    const std::string host = "127.0.0.1:" + std::to_string(shell_.port);
    auto h = req_.find(http::field::host);
    if (h == req_.end() || h->value() != host) return false;
    auto o = req_.find(http::field::origin);
    if (o != req_.end() && o->value() != "http://" + host) return false;
    const std::string prefix = "/" + shell_.token + "/";
    if (target.size() < prefix.size()) return false;
    return same_secret(target.substr(0, prefix.size()), prefix);
  }

  void handle() {
    std::string_view target(req_.target().data(), req_.target().size());
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (!allowed(target)) return respond(http::status::forbidden, "text/plain", "Forbidden");
    const std::string_view rest = target.substr(shell_.token.size() + 1);  // keeps the leading '/'
    if (websocket::is_upgrade(req_)) {
      if (rest != "/channel" || req_.find(http::field::origin) == req_.end())
        return respond(http::status::forbidden, "text/plain", "Forbidden");
      auto session = std::make_shared<Session>(shell_, stream_.release_socket());
      shell_.sessions.insert(session);
      session->accept(std::move(req_));
      return;
    }
    if (req_.method() != http::verb::get && req_.method() != http::verb::head)
      return respond(http::status::method_not_allowed, "text/plain", "Method Not Allowed");
    const assets::Asset* asset = assets::find(rest);
    if (!asset) return respond(http::status::not_found, "text/plain", "Not Found");
    respond(http::status::ok, asset->mime,
            std::string(reinterpret_cast<const char*>(asset->data), asset->size));
  }

  void respond(http::status status, const char* mime, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::server, "tsr-launcher");
    res->set(http::field::content_type, mime);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    res->set("Content-Security-Policy",
             assets::content_security_policy("ws://127.0.0.1:" + std::to_string(shell_.port)));
    const bool head = req_.method() == http::verb::head;
    const std::size_t length = body.size();
    res->body() = head ? std::string() : std::move(body);
    res->prepare_payload();
    if (head) res->content_length(length);
    res->keep_alive(req_.keep_alive() && status == http::status::ok);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignore;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
        return;
      }
      self->read();
    });
  }

  TestShell::Impl& shell_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
};

}  // namespace

void TestShell::Impl::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json m;
  m["event"] = event;
  m["payload"] = payload;
  std::string text = m.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  loop->post([this, text = std::move(text)] {
    for (const auto& s : sessions) s->send(text);
  });
}

void TestShell::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpConnection>(*this, std::move(socket))->start();
    accept();
  });
}

// The page closed the window: the same as the window being destroyed.
void TestShell::Impl::close_window() {
  app.on_window_destroyed();
  shutdown();
}

void TestShell::Impl::shutdown() {
  if (closing) return;
  closing = true;
  beast::error_code ignore;
  acceptor.close(ignore);
  auto all = sessions;
  for (const auto& s : all) s->close();
  // Open HTTP connections and late replies must not keep the loop alive.
  // Give the close frames a moment, then end the loop.
  stop_timer.emplace(io, std::chrono::milliseconds(200));
  stop_timer->async_wait([this](beast::error_code) { io.stop(); });
}

TestShell::TestShell(App& app, std::shared_ptr<Dialogs> dialogs) : impl_(std::make_unique<Impl>(app, dialogs)) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->loop->io = &impl_->io;
  Impl* impl = impl_.get();
  app.attach_shell(impl, std::move(dialogs), [this](int code) { stop(code); });
  impl_->accept();
}

TestShell::~TestShell() {
  impl_->app.detach_shell();
  std::lock_guard lock(impl_->loop->mutex);
  impl_->loop->io = nullptr;
}

unsigned short TestShell::port() const { return impl_->port; }
const std::string& TestShell::token() const { return impl_->token; }
std::string TestShell::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token + "/index.html";
}

int TestShell::run() {
  impl_->io.run();
  return impl_->exit_code;
}

void TestShell::stop(int code) {
  // Two hops: a command that ends the launcher has its reply queued after
  // this call, and that reply goes out first.
  impl_->loop->post([impl = impl_.get(), code] {
    asio::post(impl->io, [impl, code] {
      impl->exit_code = code;
      impl->shutdown();
    });
  });
}

std::vector<std::string> TestShell::window_log() const {
  std::lock_guard lock(impl_->window_mutex);
  return impl_->window_ops;
}

}  // namespace tsr_launcher::test_shell
