// SMTP DATA: reads one message through the SafeReader, parses it, stores a
// copy in the mailbox of every local recipient (saved durably before the
// reply) and relays it to the external recipients.
//
// Never loses a message it acknowledges: a copy whose save fails is taken
// back out of the mailbox, and a recipient whose mailbox cannot be had gets
// no copy; either way the whole DATA fails with code 451, so that the client
// retries (nothing is relayed then, since the retry will relay).
// Bounds: the engine's reader limits the message size; the MIME parser
// bounds its own work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "smtp/delivery/delivery_settings.h"
#include "smtp/server/session_interface.h"
#include "store/registry.h"

namespace pw::smtp {

// The transaction a message belongs to.
struct Envelope {
  std::string clientAddr;
  std::string from;
  std::vector<std::string> to;  // RCPT order, each with exactly one "@"
  std::string authUser;         // the address the session authenticated as, or ""
  // What the trace header records of the connection.
  std::string heloName;                // as the client greeted, "" when unknown
  std::string hostName = "localhost";  // the name this server announces
  bool extended = true;                // greeted with EHLO
  bool tls = false;                    // the connection is encrypted
};

// Reads, parses, delivers and queues one message. A recipient is local when
// its domain is in settings.users, in any letter case, and its copy goes to
// the mailbox localMailbox() names; the others (which RCPT accepted only
// when relaying is allowed) go into settings.queue, durably, before the
// reply. Every copy starts with a
// Received trace field (RFC 5321 4.4), a local copy also with Return-Path.
// Errors:
//   "error reading message data: ..."    the data could not be read whole
//   "empty message data"                 nothing but the terminating line
//   the parser's error                   the message cannot be parsed
//   code 451, "保存邮件失败: ..."         a local copy could not be saved, or
//                                        a mailbox could not be loaded or
//                                        made ("... mailbox unavailable: <address>")
//   code 451, "无法加入发送队列: ..."     the message could not be queued
Status receiveMessage(DataReader& reader, const Envelope& env, store::Registry& registry,
                      const DeliverySettings& settings);

// Delivers a bounce from the outbound queue (a whole message) into the
// local mailbox of `sender` through the same path as a local copy, with
// "Return-Path: <>" and no Received field. Errors: the sender is not local,
// the message cannot be parsed, the mailbox cannot be had or saved.
// Thread-safe (the queue's BounceSink).
Status deliverBounce(store::Registry& registry, const auth::UserTable& users, const std::string& sender,
                     std::string_view message);

}  // namespace pw::smtp
