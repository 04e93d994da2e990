#pragma once

// A stand-in for the cloud API, for tests: an HTTP/1.1 server on 127.0.0.1 and an ephemeral
// port (a TestHttpServer underneath) that answers the connectivity probe and the write
// requests of queued operations by a script, and records every request.
//
//   pratovia::testing::FakeCloud cloud;
//   configuracao.cloud_url = cloud.url();                  // "http://127.0.0.1:<port>"
//   cloud.push(cloud_reply::created("c1"));                // first write: 201 {"_id":"c1"}
//   cloud.push(cloud_reply::message(404, "não existe"));   // second: 404 {"message":...}
//   ... run a sync pass ...
//   auto writes = cloud.writes();                          // the requests, probes left out
//   EXPECT_EQ(writes[0].header("Idempotency-Key"), "pratovia-op-1");
//
// Probes. A GET of the probe target ("/" unless changed: the cloud URL itself) without an
// X-Pratovia-Operation-Id header is the connectivity probe. It gets the next scripted probe
// reply, else the probe reply (200 "ok" unless changed), and never consumes the writes'
// script. A probe reply of cloud_reply::close() makes the cloud look offline to that probe
// alone (with set_keep_alive(false), so that the client does not retry it on a fresh
// connection). Every other request is a write.
//
// Writes are answered by, in this order: the responder when one is set and it gives a reply;
// the next scripted reply (one per write, in arrival order); the default reply (200 "{}").
// A reply may carry any status, headers and body bytes (invalid UTF-8 included), and an
// action: stall past the client's limit, reset the connection in the middle of the body,
// close without a reply, or hold the request open until `release_held()`.
//
// Offline: `go_offline()` closes the listener and every connection, so every connection is
// refused (probes and writes alike) until `go_online()` opens it again on the same port.
//
// Every request is recorded as it arrived: method, raw target, headers in order with their
// names as sent (`header(name)` is absent when the header was not sent), body bytes and the
// connection it came on. All members are thread-safe; the server runs on its own thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_http_server.hpp"

namespace pratovia::testing {

// True for the connectivity probe: GET `target` without an X-Pratovia-Operation-Id header.
bool is_probe(RecordedRequest const& request, std::string_view target = "/");

// Ready-made replies of the cloud API.
namespace cloud_reply {

// Any status with a body; Content-Type application/json unless `content_type` says otherwise
// (empty: no Content-Type).
ScriptedReply status(unsigned status, std::string body = {},
                     std::string content_type = "application/json");
// A created record: 201 with the cloud id as "_id" at the top level (`place` empty) or inside
// the object `place` ("data", "documento", "pedido").
ScriptedReply created(std::string_view cloud_id, std::string_view place = {});
// An error reply {"message": text}.
ScriptedReply message(unsigned status, std::string_view text);
// An HTML page of exactly `characters` characters (some of them two-byte), text/html.
ScriptedReply html(unsigned status, std::size_t characters);
// The page `html` makes, for comparing stored texts with it.
std::string html_page(std::size_t characters);
// No answer until the client gives up.
ScriptedReply stall();
// Headers and half the body, then a connection reset.
ScriptedReply reset_mid_body(unsigned status = 200, std::string body = "{\"_id\":\"x\"}");
// The connection closed without any answer.
ScriptedReply close();
// Held open until the test calls FakeCloud::release_held(), then answered with `then`.
ScriptedReply hold(ScriptedReply then = status(200, "{}"));
// A redirect to `location`, with an empty body.
ScriptedReply redirect(unsigned status, std::string location);
// The status line and `headers` exactly as given, then the bytes of `source` (see
// ScriptedReply::body_source), then the connection closes.
ScriptedReply streamed(unsigned status, HeaderList headers, BodySource source);

// A body of `head`, then `fill_count` copies of `fill`, then `tail`, made as it is sent in
// pieces of 64 KiB; as chunked transfer coding when `chunked`. An endless one when
// `fill_count` is std::uint64_t's largest value.
BodySource repeated_body(std::string head, char fill, std::uint64_t fill_count, std::string tail,
                         bool chunked = false);
// The same text packed with gzip (made a little at a time, so the text never sits in memory).
std::string gzip_of_repeated(std::string_view head, char fill, std::uint64_t fill_count,
                             std::string_view tail);

}  // namespace cloud_reply

class FakeCloud {
 public:
  using Responder = std::function<std::optional<ScriptedReply>(RecordedRequest const&)>;

  FakeCloud();
  FakeCloud(FakeCloud const&) = delete;
  FakeCloud& operator=(FakeCloud const&) = delete;

  // The base URL to configure as the cloud URL: "http://127.0.0.1:<port>", no trailing "/".
  std::string url() const;
  std::uint16_t port() const;

  // Appends replies to the script of writes.
  void push(ScriptedReply reply);
  void push(std::vector<ScriptedReply> replies);
  // Scripted replies not yet used.
  std::size_t script_left() const;
  void set_default_reply(ScriptedReply reply);
  void set_responder(Responder responder);
  void set_probe_reply(ScriptedReply reply);
  // Replies to the next probes, one each, before the probe reply answers again.
  void push_probe(ScriptedReply reply);
  // The target probes come to when the cloud URL is configured with a path (url() + "/v1").
  void set_probe_target(std::string target);
  // With false, every reply carries "Connection: close", so no request ever reuses a
  // connection. A client retries a request whose reused connection was closed without an
  // answer, which would take a second reply from the script; this keeps one reply per request.
  void set_keep_alive(bool keep_alive);

  void go_offline();
  void go_online();

  // Every request in arrival order, probes included.
  std::vector<RecordedRequest> requests() const;
  // The writes alone.
  std::vector<RecordedRequest> writes() const;
  std::vector<RecordedRequest> probe_requests() const;
  std::size_t probes() const;
  bool wait_for_writes(std::size_t n, std::chrono::milliseconds timeout) const;

  // Requests held now; waits; releases every held request.
  std::size_t held() const;
  bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const;
  void release_held();

  // The server underneath (connection counts and the like).
  TestHttpServer& server();

 private:
  struct Script {
    mutable std::mutex mutex;
    std::deque<ScriptedReply> replies;
    ScriptedReply default_reply;
    ScriptedReply probe_reply;
    std::deque<ScriptedReply> probe_replies;
    std::string probe_target = "/";
    bool keep_alive = true;
    Responder responder;

    ScriptedReply answer(RecordedRequest const& request);
  };
  std::shared_ptr<Script> script_;
  TestHttpServer server_;
};

}  // namespace pratovia::testing
