// Fuzz target: a whole POP3 dialogue (the client's bytes) played against a
// session over an in-memory connection and a real mailbox of three messages
// (two with raw bytes, one rebuilt) in a temporary data directory.
//
// The first input byte sets how the network splits the rest (1 to 64 bytes
// per read). Checked on every input: the session ends; every LF it writes
// ends a CR LF; "-ERR Too many errors, connection closed" comes at most once
// and only as the last line; no line but a message line exceeds 4 KiB.
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../support/memory_conn.h"
#include "auth/user_table.h"
#include "base/log.h"
#include "pop3/pop3_server.h"
#include "pop3/pop3_session.h"
#include "store/registry.h"

namespace {

using namespace pw;
using test::MemoryConn;

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  std::unique_ptr<store::Registry> registry;
  std::shared_ptr<pop3::POP3Server> server;
  store::MailboxPtr mailbox;
  store::EmailList seeds;
};

const char* const kUser = "fuzz@example.com";

World& world() {
  static World* w = [] {
    // The log's failure lines go to standard output: not wanted here.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    log::setOutput(log::Output::Filtered);
    char tmpl[] = "/tmp/pw-fuzz-pop3-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    auto* nw = new World;
    nw->registry = std::make_unique<store::Registry>(std::string(tmpl) + "/maildata");
    pop3::POP3Settings settings;
    settings.users =
        std::make_shared<const auth::UserTable>(auth::UserTable::Domains{{"example.com", {{"fuzz", "pw"}}}});
    nw->server = pop3::NewPOP3Server(":0", settings, nw->registry.get());
    nw->mailbox = nw->registry->getOrCreateMailbox(kUser);
    check(nw->mailbox != nullptr);
    const char* raws[] = {"Subject: a\r\n\r\n.line\r\nx\r\r\ny\n", "", "Subject: c\r\n\r\nno final line feed"};
    for (int i = 0; i < 3; ++i) {
      auto e = std::make_shared<store::Email>();
      e->ID = "id-" + std::to_string(i + 1);
      e->From = "s@remote.test";
      e->To = std::vector<std::string>{kUser};
      e->Subject = "s\r\nInjected: header";
      e->setBody(".body\r\nline\n");
      e->ContentType = i == 1 ? "multipart/alternative" : "text/plain";
      e->BodyType = i == 1 ? "text/html" : "";
      e->Size = 100;
      if (*raws[i]) e->setRawData(std::make_shared<const std::string>(raws[i]));
      nw->seeds.push_back(e);
    }
    return nw;
  }();
  return *w;
}

// Every input starts from the same three messages. Sessions change only read
// marks (which change nothing a session does) and, at QUIT, the list.
void resetMailbox(World& w) {
  const store::Listing listing = w.mailbox->list();
  std::vector<std::string> ids;
  for (const auto& entry : listing.entries) ids.push_back(entry.email->ID);
  if (ids == std::vector<std::string>{"id-1", "id-2", "id-3"}) return;
  check(w.mailbox->expunge(kUser, ids).has_value());
  for (const auto& s : w.seeds) w.mailbox->AddEmail(std::make_shared<store::Email>(*s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  resetMailbox(w);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string output;
  auto conn = std::make_unique<MemoryConn>(input, 1 + data[0] % 64, &output);
  {
    pop3::POP3Session session(w.server, std::move(conn), false);
    session.handle();
  }

  check(!output.empty());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\n') check(i > 0 && output[i - 1] == '\r');
  }
  constexpr std::string_view kTooMany = "-ERR Too many errors, connection closed\r\n";
  std::size_t at = output.find(kTooMany);
  if (at != std::string::npos) check(at + kTooMany.size() == output.size());
  std::size_t lineStart = 0;
  for (std::size_t nl = output.find('\n'); nl != std::string::npos; nl = output.find('\n', lineStart)) {
    check(nl - lineStart < 4096 + 64);
    lineStart = nl + 1;
  }
  return 0;
}
