#include "support/net_pair.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "net/socket.h"

namespace pw::test {

ConnPair tcpPair() {
  auto ln = net::listenTCP4("127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().text());
  auto client = net::dial(fmt::format("127.0.0.1:{}", (*ln)->port()), std::chrono::seconds(5));
  if (!client) throw std::runtime_error(client.error().text());
  auto server = (*ln)->accept();
  if (!server) throw std::runtime_error(server.error().text());
  return ConnPair{std::move(*client), std::move(*server)};
}

void ScriptedConn::push(Step s) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(s));
}

std::string ScriptedConn::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

Result<std::size_t> ScriptedConn::read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("read tcp fake: use of closed network connection", ErrorKind::Closed);
  while (!script_.empty()) {
    auto& step = script_.front();
    if (auto* err = std::get_if<Error>(&step)) {
      Error e = *err;
      script_.pop_front();
      return fail(std::move(e));
    }
    auto& chunk = std::get<std::string>(step);
    if (chunk.empty()) {
      script_.pop_front();
      continue;
    }
    std::size_t n = std::min(buf.size(), chunk.size());
    std::memcpy(buf.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) script_.pop_front();
    return n;
  }
  return fail("EOF", ErrorKind::Eof);
}

Status ScriptedConn::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("write tcp fake: use of closed network connection", ErrorKind::Closed);
  if (failWritesAfter >= 0 && writes_ >= failWritesAfter) return fail(writeError);
  ++writes_;
  written_.append(data);
  return {};
}

}  // namespace pw::test
