/*
 * Serves scripted HTTP replies to a test from one background thread built on asio coroutines.
 * accept_loop spawns a session for each connection; a session reads a request, records it, asks
 * the handler for a reply, then sends, delays, holds, cuts or withholds it. Sockets and timers
 * belong to the server thread, so test-side calls that touch them are posted there, while the
 * handler, the recorded requests and the counters sit behind a mutex. Stopping closes the sockets
 * and cancels the timers, which wakes the suspended coroutines so that the thread can be joined.
 */
#include "tests/support/test_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/write.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace pratovia::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of the result instead of being thrown, so a closed socket
// or cancelled timer ends a loop through a plain check.
constexpr auto sem_excecao = asio::as_tuple(asio::use_awaitable);

// Folds ASCII letters only: 'X' (88) becomes 'x' (120), so "X-Id" equals "x-id", while other bytes
// must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// A header sent with an empty value gives an empty string, which differs from nullopt for an
// absent one.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (auto const& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

// Shows repeated headers, which header() hides by stopping at the first match.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (auto const& [n, v] : headers) count += same_name(n, name) ? 1 : 0;
  return count;
}

struct TestHttpServer::State {
  asio::io_context io{1};
  // Keeps the thread running while the listener is closed and no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared after io so that it is destroyed before the context it uses.
  tcp::acceptor acceptor{io};
  // Written before the thread starts and not changed afterwards, so it is read without the mutex.
  std::uint16_t port = 0;
  std::thread thread;

  // Touched on the server's thread only: what must be closed when the server stops.
  std::set<tcp::socket*> sockets;
  // Every pending wait, from delays and holds alike; the destructor cancels them.
  std::set<asio::steady_timer*> timers;
  // The subset of timers that release_held() cancels, so that a release does not cut delays short.
  std::set<asio::steady_timer*> held_timers;
  bool stopping = false;

  // Guards the handler, the requests and the counters below, which both the test and the server
  // thread use.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::size_t held = 0;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> hold(asio::steady_timer& timer);
  // Runs `f` on the server's thread and waits for it.
  void on_server_thread(std::function<void()> f);
  asio::awaitable<void> session(tcp::socket socket, std::size_t id);
  asio::awaitable<void> drain(tcp::socket& socket);
  asio::awaitable<void> stream(tcp::socket& socket, ScriptedReply& reply);
};

// The head goes out as the first chunk. The source then receives the same string still holding the
// bytes just sent, so it must replace them, and whatever it leaves there when returning false is
// not sent.
asio::awaitable<void> TestHttpServer::State::stream(tcp::socket& socket, ScriptedReply& reply) {
  std::string chunk = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  for (auto const& [name, value] : reply.headers) chunk += name + ": " + value + "\r\n";
  chunk += "\r\n";
  do {
    // In a do-while, continue jumps to the condition, so an empty chunk just asks the source for
    // the next one.
    if (chunk.empty()) continue;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), sem_excecao);
    if (ec || stopping) co_return;
  } while (reply.body_source(chunk));
}

asio::awaitable<void> TestHttpServer::State::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(sem_excecao);
    // Closing the acceptor lands here and ends the loop; accept_connections() has to spawn a new
    // one.
    if (ec) co_return;
    std::size_t id;
    {
      std::lock_guard lock(mutex);
      id = ++accepted;
    }
    changed.notify_all();
    asio::co_spawn(io, session(std::move(socket), id), asio::detached);
  }
}

// Reads and drops whatever the client sends until it closes its side.
asio::awaitable<void> TestHttpServer::State::drain(tcp::socket& socket) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), sem_excecao);
    if (ec) co_return;
  }
}

// The socket lives in the coroutine frame, so the pointer put in sockets stays valid until it is
// erased at the end. Leave the loop with break, not co_return, or that erase and the closed count
// are skipped.
asio::awaitable<void> TestHttpServer::State::session(tcp::socket socket, std::size_t id) {
  sockets.insert(&socket);
  // Kept across requests because a read may take in bytes of the next request, which the next
  // parser must find here.
  boost::beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    // A body above 64 MiB makes the read fail, which ends the connection without recording the
    // request.
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, sem_excecao);
    if (ec) break;
    auto const& request = parser.get();

    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (auto const& field : request)
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    recorded.body = request.body();
    recorded.connection = id;
    recorded.received = std::chrono::steady_clock::now();
    // Copied so that it runs without the mutex: a handler may then call requests() or
    // set_handler() without deadlocking.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
      handler = this->handler;
    }
    changed.notify_all();

    ScriptedReply reply = handler ? handler(recorded) : ScriptedReply{};
    // The delay comes before any action, even close. refuse_connections() does not cut it short;
    // the session wakes on time and finds its socket closed.
    if (reply.delay.count() > 0 && !stopping) {
      asio::steady_timer timer(io, reply.delay);
      timers.insert(&timer);
      co_await timer.async_wait(sem_excecao);
      timers.erase(&timer);
    }
    if (reply.action == ReplyAction::hold && !stopping) {
      asio::steady_timer timer(io, asio::steady_timer::time_point::max());
      co_await hold(timer);
    }
    // Checked after the waits because the destructor wakes them too, and a stopping server sends
    // no reply.
    if (stopping || reply.action == ReplyAction::close) break;
    if (reply.action == ReplyAction::stall) {
      co_await drain(socket);
      break;
    }
    // raw wins over body_source, and both win over headers_then_stall and reset_mid_body, which
    // are looked at further down.
    if (reply.raw) {
      co_await asio::async_write(socket, asio::buffer(*reply.raw), sem_excecao);
      break;
    }
    if (reply.body_source) {
      co_await stream(socket, reply);
      break;
    }

    http::response<http::string_body> response;
    response.version(request.version());
    response.result(reply.status);
    response.keep_alive(request.keep_alive());
    for (auto const& [name, value] : reply.headers) response.insert(name, value);
    // A scripted length is left alone even if wrong: "Content-Length: 10" with body "abc" goes out
    // as given. The size must be taken before the body is moved away below.
    if (response.find(http::field::content_length) == response.end() &&
        response.find(http::field::transfer_encoding) == response.end())
      response.content_length(reply.body.size());
    response.body() = std::move(reply.body);
    // Read after the scripted headers are in, so a "Connection: close" among them ends the session
    // after this reply.
    bool keep_alive = response.keep_alive();

    http::response_serializer<http::string_body> serializer(response);
    if (reply.action == ReplyAction::reset_mid_body) {
      // Keeps body bytes out of the header write. A 10-byte body is then announced as 10 but only
      // 5 bytes follow.
      serializer.split(true);
      auto [wec, wn] = co_await http::async_write_header(socket, serializer, sem_excecao);
      if (wec) break;
      auto const& body = response.body();
      co_await asio::async_write(socket, asio::buffer(body.data(), body.size() / 2), sem_excecao);
      // A zero linger turns the close into a reset instead of an orderly end of stream.
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      break;
    }
    // HEAD gets the headers, including the length of the body it would have had, and the
    // connection can go on to the next request.
    if (reply.action == ReplyAction::headers_then_stall || request.method() == http::verb::head) {
      auto [wec, wn] = co_await http::async_write_header(socket, serializer, sem_excecao);
      if (wec) break;
      if (reply.action == ReplyAction::headers_then_stall) {
        co_await drain(socket);
        break;
      }
    } else {
      auto [wec, wn] = co_await http::async_write(socket, serializer, sem_excecao);
      if (wec) break;
    }
    if (!keep_alive) break;
  }
  // Must precede the end of the coroutine, or refuse_connections() and the destructor would follow
  // a dangling pointer.
  sockets.erase(&socket);
  boost::system::error_code ignored;
  socket.close(ignored);
  {
    std::lock_guard lock(mutex);
    ++closed;
  }
  changed.notify_all();
}

// The timer is set to the end of time, so only a cancel ends the wait. No other server-thread work
// can run between counting the hold and starting the wait, so a release issued after
// wait_for_held() cannot miss it.
asio::awaitable<void> TestHttpServer::State::hold(asio::steady_timer& timer) {
  timers.insert(&timer);
  held_timers.insert(&timer);
  {
    std::lock_guard lock(mutex);
    ++held;
  }
  changed.notify_all();
  co_await timer.async_wait(sem_excecao);
  timers.erase(&timer);
  held_timers.erase(&timer);
  {
    std::lock_guard lock(mutex);
    --held;
  }
  changed.notify_all();
}

// Must not be reached from a handler, as release_held() would do: the wait would block the very
// thread that has to run f.
void TestHttpServer::State::on_server_thread(std::function<void()> f) {
  std::promise<void> done;
  asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

TestHttpServer::TestHttpServer() : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  // Accepted sockets inherit this: one still closing (FIN_WAIT) after refuse_connections()
  // then does not keep accept_connections() from binding the port again.
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Port 0 let the system choose, so the real number is known only after the bind.
  state_->port = state_->acceptor.local_endpoint().port();
  state_->handler = [](RecordedRequest const&) {
    ScriptedReply reply;
    reply.body = "ok";
    return reply;
  };
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  // Started last, so the setup above needs no locking. The raw pointer is enough because the
  // destructor joins before releasing the state.
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// The work is posted because the sets belong to the server thread. run() returns once the woken
// coroutines have finished, so a handler still running delays the join.
TestHttpServer::~TestHttpServer() {
  asio::post(state_->io, [s = state_.get()] {
    s->stopping = true;
    s->work.reset();
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    for (auto* socket : s->sockets) socket->close(ignored);
    for (auto* timer : s->timers) timer->cancel();
  });
  state_->thread.join();
}

std::uint16_t TestHttpServer::port() const {
  return state_->port;
}

std::string TestHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

// A request already being handled keeps the copy its session took.
void TestHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t TestHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TestHttpServer::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// Counts from construction, not from this call, so it returns at once when n requests are already
// recorded.
bool TestHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool TestHttpServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed >= n; });
}

}  // namespace pratovia::testing

namespace pratovia::testing {

std::size_t TestHttpServer::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

// Unlike the other counts this one falls again, so n means requests held at the same time.
bool TestHttpServer::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= n; });
}

// Sessions resume after the posted function ends, so held() may still count them just after this
// returns.
void TestHttpServer::release_held() {
  state_->on_server_thread([s = state_.get()] {
    for (auto* timer : s->held_timers) timer->cancel();
  });
}

// Sessions notice the closed sockets later, so use wait_for_closed() before relying on
// connections_closed().
void TestHttpServer::refuse_connections() {
  state_->on_server_thread([s = state_.get()] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    for (auto* socket : s->sockets) socket->close(ignored);
  });
}

void TestHttpServer::accept_connections() {
  state_->on_server_thread([s = state_.get()] {
    // Returning here keeps a second accept loop from starting on an open listener.
    if (s->acceptor.is_open()) return;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), s->port);
    s->acceptor.open(endpoint.protocol());
    // Connections the server closed itself may still be in TIME_WAIT on this port.
    s->acceptor.set_option(asio::socket_base::reuse_address(true));
    s->acceptor.bind(endpoint);
    s->acceptor.listen();
    asio::co_spawn(s->io, s->accept_loop(), asio::detached);
  });
}

}  // namespace pratovia::testing
