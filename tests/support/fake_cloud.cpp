/*
 * Answers the requests of a local HTTP server from a script that the test fills in, and splits the
 * recorded requests into probes and the rest. A probe is answered from a queue and a default of
 * its own; any other request goes to the responder first, then to the queued replies, then to the
 * general default. Script and mutex sit behind a shared pointer, so the server's handler can read
 * them while the test changes them. The builders in cloud_reply make the replies, including bodies
 * produced piece by piece.
 */
#include "tests/support/fake_cloud.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pratovia::testing {

// All three conditions have to hold: a GET of the probe target that carries the operation header
// is treated as an ordinary request.
bool is_probe(RecordedRequest const& request, std::string_view target) {
  return request.method == "GET" && request.target == target &&
         !request.header("X-Pratovia-Operation-Id");
}

namespace cloud_reply {

ScriptedReply status(unsigned status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  // An empty content type adds no header at all, which redirect relies on.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// With the id "a1", an empty place gives {"_id":"a1"}, and the place "order" gives
// {"order":{"_id":"a1"}}.
ScriptedReply created(std::string_view cloud_id, std::string_view place) {
  nlohmann::json body = nlohmann::json::object();
  if (place.empty()) {
    body["_id"] = cloud_id;
  } else {
    body[std::string(place)] = {{"_id", cloud_id}};
  }
  return status(201, body.dump());
}

ScriptedReply message(unsigned status_code, std::string_view text) {
  return status(status_code, nlohmann::json{{"message", text}}.dump());
}

// The opening tags count towards the length: they are 12 characters, so html_page(15) adds "x",
// "x" and "ç" and comes to 16 bytes. A smaller number than 12 still returns the tags whole.
std::string html_page(std::size_t characters) {
  const std::string head = "<html><body>";
  std::string page = head;
  // "ç" is two bytes: the page's length in characters differs from its length in bytes.
  for (std::size_t i = head.size(); i < characters; ++i) page += (i % 7 == 0) ? "ç" : "x";
  return page;
}

ScriptedReply html(unsigned status_code, std::size_t characters) {
  return status(status_code, html_page(characters), "text/html; charset=utf-8");
}

ScriptedReply stall() {
  ScriptedReply r;
  r.action = ReplyAction::stall;
  return r;
}

ScriptedReply reset_mid_body(unsigned status_code, std::string body) {
  ScriptedReply r = status(status_code, std::move(body));
  r.action = ReplyAction::reset_mid_body;
  return r;
}

ScriptedReply close() {
  ScriptedReply r;
  r.action = ReplyAction::close;
  return r;
}

// Replaces whatever action the reply had, so a stall or a reset passed in is lost, while its
// status, headers and body are kept.
ScriptedReply hold(ScriptedReply then) {
  then.action = ReplyAction::hold;
  return then;
}

ScriptedReply redirect(unsigned status_code, std::string location) {
  ScriptedReply r = status(status_code, {}, {});
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedReply streamed(unsigned status_code, HeaderList headers, BodySource source) {
  ScriptedReply r;
  r.status = status_code;
  r.headers = std::move(headers);
  r.body_source = std::move(source);
  return r;
}

// The returned source gives one piece a call: the head, the fill in pieces of up to 64 KiB, the
// tail, then the closing chunk. The largest 64-bit fill_count means a fill without end. Memory use
// does not grow with the length of the fill.
BodySource repeated_body(std::string head, char fill, std::uint64_t fill_count, std::string tail,
                         bool chunked) {
  constexpr std::size_t piece_size = 64 * 1024;
  struct Progress {
    int stage = 0;  // 0 head, 1 fill, 2 tail, 3 last chunk, 4 done
    std::uint64_t left = 0;
  };
  // Copies of the source share this position through the pointer, so the body is produced once: a
  // second use goes on from where the first stopped.
  auto progress = std::make_shared<Progress>();
  progress->left = fill_count;
  const bool endless = fill_count == std::numeric_limits<std::uint64_t>::max();
  // Made once: a piece a turn would be a new block each time, which the sanitizers' quarantine
  // of freed blocks holds on to.
  const std::string fill_piece(piece_size, fill);
  return [=, head = std::move(head), tail = std::move(tail)](std::string& chunk) {
    auto& p = *progress;
    chunk.clear();
    // One piece of the body, framed as a chunk when the body is chunked.
    auto piece = [&](std::string_view bytes) {
      // A chunk of size zero ends a chunked body, so an empty head or tail must write nothing.
      if (bytes.empty()) return;
      if (chunked) chunk += fmt::format("{:x}\r\n", bytes.size());
      chunk += bytes;
      if (chunked) chunk += "\r\n";
    };
    switch (p.stage) {
      case 0:
        p.stage = 1;
        piece(head);
        return true;
      case 1: {
        // A fill of 100000 gives 65536 bytes, then 34464, and then moves on to the tail. An
        // endless fill never lowers `left`, so it stays at this stage.
        const auto n = endless ? piece_size : std::min<std::uint64_t>(piece_size, p.left);
        if (!endless) p.left -= n;
        if (p.left == 0) p.stage = 2;
        piece(std::string_view(fill_piece).substr(0, n));
        return true;
      }
      case 2:
        p.stage = 3;
        piece(tail);
        return true;
      case 3:
        p.stage = 4;
        if (chunked) chunk = "0\r\n\r\n";
        // The result is true even when the chunk is empty, as it is here for a body that is not
        // chunked; only false marks the end.
        return true;
      default:
        return false;
    }
  };
}

std::string gzip_of_repeated(std::string_view head, char fill, std::uint64_t fill_count,
                             std::string_view tail) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  std::array<unsigned char, 64 * 1024> buffer;
  auto feed = [&](std::string_view bytes, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    // A full output buffer may mean that more is waiting, so deflate is called again until it
    // leaves some room.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  // The fill is fed from one block of 1 MiB, so a huge count neither needs a huge string nor
  // overflows zlib's input length.
  const std::string block(1024 * 1024, fill);
  for (std::uint64_t left = fill_count; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    feed(std::string_view(block).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  // This call is needed even for an empty tail: Z_FINISH writes the end of the stream and the gzip
  // trailer.
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace cloud_reply

ScriptedReply FakeCloud::Script::answer(RecordedRequest const& request) {
  Responder current;
  {
    std::lock_guard lock(mutex);
    if (is_probe(request, probe_target)) {
      // Probes are settled here, before the responder and the ordinary queue, so their number and
      // timing do not shift the replies scripted for other requests.
      if (probe_replies.empty()) return probe_reply;
      ScriptedReply reply = std::move(probe_replies.front());
      probe_replies.pop_front();
      return reply;
    }
    // A copy is taken under the lock, so set_responder can replace the original while this one
    // runs.
    current = responder;
  }
  // Outside the lock, so a responder may script further replies.
  if (current)
    if (auto reply = current(request)) return *reply;
  // Reached without a responder or when it returns no reply. Queued replies are used up from the
  // front; the default is copied and can serve again and again.
  std::lock_guard lock(mutex);
  if (replies.empty()) return default_reply;
  ScriptedReply reply = std::move(replies.front());
  replies.pop_front();
  return reply;
}

FakeCloud::FakeCloud() : script_(std::make_shared<Script>()) {
  script_->default_reply = cloud_reply::status(200, "{}");
  script_->probe_reply = cloud_reply::status(200, "ok", "text/plain");
  // The handler holds the script through its own shared pointer and not through `this`, so the
  // script lives at least as long as the handler.
  server_.set_handler([script = script_](RecordedRequest const& request) {
    ScriptedReply reply = script->answer(request);
    // answer() takes this same mutex, which is not recursive, so the lock can be taken only after
    // it has returned.
    std::lock_guard lock(script->mutex);
    if (!script->keep_alive) reply.headers.emplace_back("Connection", "close");
    return reply;
  });
}

std::string FakeCloud::url() const {
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

std::uint16_t FakeCloud::port() const {
  return server_.port();
}

void FakeCloud::push(ScriptedReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->replies.push_back(std::move(reply));
}

void FakeCloud::push(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(script_->mutex);
  // The whole group goes in under one lock, so a push from another thread cannot land in the
  // middle of it.
  for (auto& r : replies) script_->replies.push_back(std::move(r));
}

// Counts the ordinary replies alone; queued probe replies are left out.
std::size_t FakeCloud::script_left() const {
  std::lock_guard lock(script_->mutex);
  return script_->replies.size();
}

void FakeCloud::set_default_reply(ScriptedReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->default_reply = std::move(reply);
}

void FakeCloud::set_responder(Responder responder) {
  std::lock_guard lock(script_->mutex);
  script_->responder = std::move(responder);
}

void FakeCloud::set_probe_reply(ScriptedReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->probe_reply = std::move(reply);
}

void FakeCloud::push_probe(ScriptedReply reply) {
  std::lock_guard lock(script_->mutex);
  script_->probe_replies.push_back(std::move(reply));
}

void FakeCloud::set_probe_target(std::string target) {
  std::lock_guard lock(script_->mutex);
  script_->probe_target = std::move(target);
}

void FakeCloud::set_keep_alive(bool keep_alive) {
  std::lock_guard lock(script_->mutex);
  script_->keep_alive = keep_alive;
}

void FakeCloud::go_offline() {
  server_.refuse_connections();
}

void FakeCloud::go_online() {
  server_.accept_connections();
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  return server_.requests();
}

// Returns everything that is not a probe, whatever its method. Requests are sorted by the probe
// target set now, so changing the target also regroups those recorded earlier.
std::vector<RecordedRequest> FakeCloud::writes() const {
  std::string target;
  {
    std::lock_guard lock(script_->mutex);
    target = script_->probe_target;
  }
  auto all = server_.requests();
  std::erase_if(all, [&](RecordedRequest const& r) { return is_probe(r, target); });
  return all;
}

std::vector<RecordedRequest> FakeCloud::probe_requests() const {
  std::string target;
  {
    std::lock_guard lock(script_->mutex);
    target = script_->probe_target;
  }
  auto all = server_.requests();
  std::erase_if(all, [&](RecordedRequest const& r) { return !is_probe(r, target); });
  return all;
}

std::size_t FakeCloud::probes() const {
  return probe_requests().size();
}

bool FakeCloud::wait_for_writes(std::size_t n, std::chrono::milliseconds timeout) const {
  // The server signals every request; probes in between are simply waited past.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (writes().size() >= n) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // A write that arrives between the check above and this count is already part of `seen`, so
    // the wait would not notice it. The limit of 50 ms a turn brings the loop back to the check in
    // that case.
    const std::size_t seen = server_.requests().size();
    server_.wait_for_requests(seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::min<std::chrono::steady_clock::duration>(
                                                end - now, std::chrono::milliseconds(50))));
  }
}

std::size_t FakeCloud::held() const {
  return server_.held();
}

bool FakeCloud::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
  return server_.wait_for_held(n, timeout);
}

void FakeCloud::release_held() {
  server_.release_held();
}

TestHttpServer& FakeCloud::server() {
  return server_;
}

}  // namespace pratovia::testing
