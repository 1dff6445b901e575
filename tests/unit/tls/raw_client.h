// A plain blocking OpenSSL client for the TLS tests: it can offer exactly the
// versions and cipher suites a test names, and reports what the server chose.
#pragma once

#include <cstdint>
#include <string>

namespace pw::tls::testing {

struct RawOptions {
  std::string host = "127.0.0.1";
  std::string sni = {};         // not sent when empty
  std::string cipherList = {};  // TLS 1.2 and below; library default when empty
  int minVersion = 0;           // e.g. TLS1_2_VERSION; 0 = library default
  int maxVersion = 0;
  std::string send = {};    // written after the handshake
  bool readLine = true;     // read one line after the handshake
  bool closeNotify = true;  // send close_notify before closing
};

struct RawResult {
  bool ok = false;
  std::string error;
  uint16_t version = 0;
  uint16_t cipher = 0;
  std::string peerCN;
  std::string line;  // what was read
};

RawResult rawHandshake(int port, const RawOptions& o);

}  // namespace pw::tls::testing
