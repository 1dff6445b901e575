// The outbound relay: who may relay, and direct delivery of a message to the
// mail exchangers of one recipient domain.
//
// Trusts: only senders that authenticated as themselves (checked against the
// user table, byte for byte); nothing the remote servers or DNS send.
// Bounds: per domain one MX look-up (two when it fails), each host's
// resolution and connection together by RelaySettings::dialTimeout, each
// remote reply by the client's time-outs (5 minutes, 12 after the data).
//
// Nothing here retries or keeps anything: the outbound queue
// (outbound_queue.h) calls deliverToDomain and decides from its outcomes.
// Every function runs on the calling thread, only reads the user table and
// the settings it is given, and may run on several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user_table.h"
#include "base/error.h"
#include "smtp/client/client.h"
#include "smtp/client/mx.h"

namespace pw::smtp {

inline constexpr int kRelayPort = 25;

struct RelaySettings {
  int port = kRelayPort;                                             // the exchangers' port
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(10);  // per host
  ClientTimeouts client;
  DnsSettings dns;  // MX and address look-ups
};

// Whether a session that authenticated as `authUser` (empty when it did not)
// may relay mail from `from`: `from` must be a user of `users` and exactly
// the authenticated address. Logs the refusal or the success. Errors:
// "中继服务需要有效的发件人", "无效的发件人格式：<from>",
// "发件人域名 <d> 不是本地配置的域名", "用户 <u> 在域名 <d> 中不存在", or a
// refusal naming the sender (and the authenticated user).
Status checkRelaySender(const std::string& from, const std::string& authUser, const auth::UserTable& users);

// What became of one recipient in one delivery attempt.
struct RecipientOutcome {
  enum class Kind {
    Delivered,  // the exchanger accepted the message for it
    Permanent,  // refused with a 5xx reply: never try again
    Temporary,  // 4xx, no exchanger reachable, a time-out, a dropped connection
  };
  std::string address;
  Kind kind = Kind::Temporary;
  std::string reply;  // the remote reply or the local error that decided it
};

// Delivers `data` from `from` to `rcpts`, which all belong to `domain`, over
// one connection: MX hosts by preference (the domain itself when it has
// none; an address literal "[192.0.2.1]" is dialled as is), the next host
// only when the connection or the greeting fails; EHLO/HELO with
// `senderDomain`, STARTTLS when offered, MAIL, one RCPT per recipient, DATA
// when at least one was accepted. A 5xx reply is permanent for the
// recipients it concerns (RCPT: that one; MAIL, DATA, the end of the data:
// all still open); any other failure is temporary. One outcome per
// recipient, in order.
std::vector<RecipientOutcome> deliverToDomain(const std::string& from, const std::vector<std::string>& rcpts,
                                              const std::string& domain, std::string_view data,
                                              const std::string& senderDomain, const RelaySettings& settings = {});

// The domain of an address (the text after the last "@"), lower-cased:
// what recipients are grouped by.
std::string recipientDomain(std::string_view address);

}  // namespace pw::smtp
