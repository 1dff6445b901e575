// A message kept whole, over the wire: the IMAP service on loopback serves
// its bytes (also cut by a partial fetch), its size and its structure after
// the server found it on disk, and EXPUNGE removes its raw file.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "imap/service/imap_server.h"
#include "service_client.h"
#include "store/raw_files.h"
#include "unit/imap/service_test_util.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::kUser;
using test::LineClient;
using test::lineWith;

// The second part's base64 body is 12 bytes long, which is the size BODYSTRUCTURE and BODY[2] must
// report.
const std::string kRaw =
    "From: \"Alice\" <alice@example.org>\r\n"
    "Subject: report\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "See the report.\r\n"
    "--b\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--b--\r\n";

class RawServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An index entry for UID 1 whose size is the raw text's length and whose id "raw-1" names the
    // raw file; 2 is the next UID after the one in use.
    data.writeCurrent({{.uid = 1, .subject = "report", .size = static_cast<uint32_t>(kRaw.size()), .id = "raw-1"}}, 2);
    // The raw directory must exist before the file is written into it.
    std::filesystem::create_directories(store::rawDir(data.dir(), kUser));
    pw::test::writeFile(rawFile(), kRaw);
    IMAPServerDeps deps;
    deps.registry = &data.registry();
    // A no-op, so a fatal server error cannot end the test process.
    deps.exitProcess = [](int) {};
    IMAPSettings settings;
    settings.users =
        std::make_shared<const auth::UserTable>(auth::UserTable::Domains{{"example.com", {{"user", "secret"}}}});
    server = NewIMAPServer(":0", settings, deps);
    runner = std::thread([this] { EXPECT_TRUE(server->ListenAndServe()); });
    // Waits up to ten seconds for the plain listener; 0 means it never came up.
    port = server->waitPlainPort(std::chrono::seconds(10));
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // Stops the server first, so ListenAndServe returns and the join can finish.
    if (server) server->stop();
    if (runner.joinable()) runner.join();
  }
  std::string rawFile() const { return store::rawPath(data.dir(), kUser, "raw-1"); }

  DataDir data;
  std::shared_ptr<IMAPServer> server;
  std::thread runner;
  int port = 0;
};

TEST_F(RawServiceTest, TheRawMessageIsServedWholeAndInPartsAndExpungeRemovesIt) {
  LineClient c = LineClient::dial(port);
  EXPECT_TRUE(c.line().starts_with("* OK"));
  EXPECT_TRUE(c.tagged("LOGIN user@example.com secret").starts_with("t OK"));
  EXPECT_TRUE(c.tagged("SELECT INBOX").starts_with("t OK"));

  // One FETCH asks for the size, the whole message, its first 20 bytes, the attachment part and
  // the structure.
  auto lines = c.run("a", "UID FETCH 1 (RFC822.SIZE BODY.PEEK[] BODY.PEEK[]<0.20> BODY.PEEK[2] BODYSTRUCTURE)");
  const std::string fetched = lineWith(lines, "* 1 FETCH");
  EXPECT_NE(fetched.find("RFC822.SIZE " + std::to_string(kRaw.size())), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("BODY[] {" + std::to_string(kRaw.size()) + "}\r\n" + kRaw), std::string::npos);
  // A partial reply names only the origin, "<0>", and carries exactly 20 bytes.
  EXPECT_NE(fetched.find("BODY[]<0> {20}\r\n" + kRaw.substr(0, 20)), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("BODY[2] {12}\r\nJVBERi0xLjQK"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("(\"application\" \"pdf\" (\"name\" \"report.pdf\") NIL NIL \"base64\" 12"), std::string::npos)
      << fetched;
  EXPECT_NE(fetched.find("(\"attachment\" (\"filename\" \"report.pdf\"))"), std::string::npos) << fetched;
  EXPECT_TRUE(lines.back().starts_with("a OK")) << lines.back();

  EXPECT_TRUE(c.tagged("UID STORE 1 +FLAGS.SILENT (\\Deleted)").starts_with("t OK"));
  EXPECT_TRUE(c.tagged("EXPUNGE").starts_with("t OK"));
  // Expunging the message also deletes its raw file from disk.
  EXPECT_FALSE(std::filesystem::exists(rawFile()));
  EXPECT_TRUE(c.tagged("LOGOUT").starts_with("t OK"));
}

}  // namespace
}  // namespace pw::imap
