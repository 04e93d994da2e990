#pragma once

// A small scriptable HTTP/1.1 server for tests, on 127.0.0.1 and an ephemeral port.
//
// It runs on its own thread from construction to destruction. Every request is
// recorded (method, target, headers, body, connection number) before the test's
// handler chooses the reply; the reply can also be withheld (stall), cut after the
// headers, delayed, replaced by an abrupt close, given as raw bytes, or streamed from a source.
// Connections are kept alive as HTTP/1.1 allows, and the server counts those it accepted and those
// that ended, so tests can see connection reuse and a client closing its side.
//
//   pratovia::testing::TestHttpServer server;
//   server.set_handler([](pratovia::testing::RecordedRequest const& req) {
//     pratovia::testing::ScriptedReply reply;
//     reply.status = req.method == "POST" ? 201 : 405;
//     return reply;
//   });
//   ... request server.url("/api/x") ...
//   EXPECT_EQ(server.requests().at(0).method, "POST");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pratovia::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next...
  std::chrono::steady_clock::time_point received;  // when the whole request had arrived

  // First value of a header by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  // Number of headers with this name (case-insensitive).
  std::size_t header_count(std::string_view name) const;
};

enum class ReplyAction {
  respond,             // send the reply
  stall,               // send nothing; keep the connection open until the client closes it
  headers_then_stall,  // send status and headers (Content-Length of `body`), then nothing
  close,               // close the connection at once, without any reply
  reset_mid_body,      // send status, headers and half of `body`, then reset (RST) the connection
  hold,                // wait until release_held(), then send the reply
};

// Fills `chunk` (a buffer reused from call to call) with the next bytes to send; false when
// there are no more.
using BodySource = std::function<bool(std::string& chunk)>;

struct ScriptedReply {
  unsigned status = 200;
  HeaderList headers;  // sent as given; Content-Length is added unless present
  std::string body;
  ReplyAction action = ReplyAction::respond;
  std::chrono::milliseconds delay{0};  // wait this long before acting
  // When set, these bytes are the whole reply, sent as they are; then the connection closes.
  std::optional<std::string> raw;
  // When set, the status line and `headers` go out with nothing added (no Content-Length),
  // then the source's chunks as raw bytes (chunk framing, if any, is the source's) until it
  // ends or the client goes away; then the connection closes. For bodies of any size or none
  // that never sit in memory.
  BodySource body_source;
};

using Handler = std::function<ScriptedReply(RecordedRequest const&)>;

class TestHttpServer {
 public:
  // Binds 127.0.0.1:0 and starts serving; the default handler answers 200 "ok".
  TestHttpServer();
  // Stops serving: closes the listener and every connection, then joins the thread.
  ~TestHttpServer();
  TestHttpServer(TestHttpServer const&) = delete;
  TestHttpServer& operator=(TestHttpServer const&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Called on the server's thread for every request; thread-safe to replace.
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  std::size_t connections_closed() const;

  // Wait until the count reaches `n`; false when `timeout` passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;

  // Requests waiting in ReplyAction::hold now, and the releasing of all of them (a request
  // that reaches its hold later waits for the next release).
  std::size_t held() const;
  bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const;
  void release_held();

  // Closes the listener and every open connection, so new connections are refused, and opens
  // it again on the same port. Both return once done on the server's thread.
  void refuse_connections();
  void accept_connections();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pratovia::testing
