// The outbound relay: direct delivery of a message to the mail exchangers of
// its external recipients, while the submitting client waits.
//
// Trusts: only senders that authenticated as themselves (checked against the
// user table, byte for byte); nothing the remote servers or DNS send.
// Bounds: per recipient one MX look-up (two when it fails), each host's
// resolution and connection together by RelaySettings::dialTimeout, each
// remote reply by the client's time-outs (5 minutes, 12 after the data).
//
// There is no queue, no retry and no bounce: each recipient gets one
// connection and one transaction; the outcome is written to the log only.
// Both functions run on the calling thread, only read the user table and the
// settings they are given, and may run on several threads at once.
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

// Relays `data` from `from` to the external recipients `to` (each with one
// "@") when the session authenticated as exactly `from` (`authUser`, empty
// when it did not authenticate) and `from` is a user of `users`.
// Errors: "中继服务需要有效的发件人", "无效的发件人格式：<from>",
// "发件人域名 <d> 不是本地配置的域名", "用户 <u> 在域名 <d> 中不存在", a refusal
// naming the sender and the authenticated user, or relayToRecipients'
// error. On a refusal nothing is looked up and nothing is sent.
Status relayEmailToExternalRecipients(const std::string& from, const std::vector<std::string>& to,
                                      std::string_view data, const std::string& authUser, const auth::UserTable& users,
                                      const RelaySettings& settings = {});

// Delivers `data` to each recipient in turn: MX hosts by preference (the
// recipient's domain itself when there are none), the next host only when
// the connection or the greeting fails; EHLO/HELO with `senderDomain`,
// STARTTLS when offered, MAIL, RCPT, DATA. Succeeds when at least one
// recipient got the message, else fails with "所有外部收件人发送失败".
Status relayToRecipients(const std::string& from, const std::vector<std::string>& to, std::string_view data,
                         const std::string& senderDomain, const RelaySettings& settings = {});

}  // namespace pw::smtp
