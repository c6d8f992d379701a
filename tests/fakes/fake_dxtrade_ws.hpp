// A fake DXtrade platform, WebSocket side: the upgrade at "/client/connector"
// (any path ending in it) on the same server as the HTTP side. Every upgrade
// takes the next script: frames to send, waits, pings, a close or a dropped
// connection. Steps can be added to a live connection. Everything the client
// sends is recorded.
//
//   FakeDxTradeHttp fake;
//   fake.ws().script({.steps = {FakeWsStep::text("12|{...}"), FakeWsStep::close()}});
//   ... connect to fake.base_url() ...
//   fake.ws().push(0, FakeWsStep::text("..."));            // into the open connection 0
//   fake.ws().wait_until([](auto& c) { return c.size() == 1 && c[0].ended; }, 2s);
//   auto frames = fake.ws().connection(0).received;        // what the client wrote
//
// The upgrade request also appears in FakeDxTradeHttp::requests().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_dxtrade_http.hpp"

namespace quillterm::testing {

struct FakeWsStep {
  enum class Kind { Text, Binary, Fragment, Ping, Wait, Close, Drop };
  Kind kind = Kind::Text;
  std::string data;
  std::chrono::milliseconds duration{0};  // Wait
  bool last = true;                       // Fragment: ends its message
  std::uint16_t close_code = 0;           // Close: the code; `data` holds the reason text

  static FakeWsStep text(std::string data);
  static FakeWsStep binary(std::string data);
  // One piece of a text message sent in parts; the piece with `last` ends it.
  static FakeWsStep fragment(std::string data, bool last);
  static FakeWsStep ping(std::string payload = {});
  static FakeWsStep wait(std::chrono::milliseconds duration);
  // A close frame with this code and reason text; the connection ends once the client
  // answers.
  static FakeWsStep close(std::uint16_t code = 1000, std::string reason = {});
  // The TCP connection is closed at once, without a close frame.
  static FakeWsStep drop();
};

struct FakeWsScript {
  // Instead of upgrading: these bytes are the whole answer, then the
  // connection is closed (an error status, something that is not HTTP, a 101
  // without the key's answer, ...).
  std::optional<std::string> raw_reply;
  // Carried out after the upgrade; the connection then stays open until
  // either side ends it.
  std::vector<FakeWsStep> steps;
};

struct FakeWsFrame {
  bool text = true;
  std::string data;
};

struct FakeWsConnection {
  FakeHttpRequest upgrade;
  std::vector<FakeWsFrame> received;        // the client's data frames, in order
  bool client_closed = false;               // the client sent a close frame ...
  std::optional<std::uint16_t> close_code;  // ... with this code (none: no code)
  std::size_t pings = 0;                    // the client's pings (each answered with a pong)
  std::size_t steps_done = 0;               // steps carried out so far
  bool ended = false;                       // the connection is gone
};

namespace detail {
struct WsAccess;
}

class FakeDxTradeWs {
 public:
  FakeDxTradeWs();
  ~FakeDxTradeWs();
  FakeDxTradeWs(const FakeDxTradeWs&) = delete;
  FakeDxTradeWs& operator=(const FakeDxTradeWs&) = delete;

  // Queues the script of the next upgrade; upgrades beyond the queued
  // scripts get an empty one (upgraded, silent, open).
  void script(FakeWsScript script);
  // Appends a step to connection `index` (upgrades count from 0).
  void push(std::size_t index, FakeWsStep step);

  std::size_t count() const;
  FakeWsConnection connection(std::size_t index) const;
  std::vector<FakeWsConnection> connections() const;
  // Waits until `done` holds for the connections so far, or the time is up.
  bool wait_until(const std::function<bool(const std::vector<FakeWsConnection>&)>& done,
                  std::chrono::milliseconds timeout) const;

  struct State;  // defined with the server side

 private:
  friend struct detail::WsAccess;
  std::shared_ptr<State> state_;
};

}  // namespace quillterm::testing
