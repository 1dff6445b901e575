// Fuzz target: the IMAP command parser. The same bytes fed whole and fed in
// pieces (the first input byte sets the piece size, 1 to 64) must give the
// same events and the same spooled bytes, and the parser never holds more
// than the limits allow. Literals are kept, spooled or refused by their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imap/protocol/parser.h"

namespace {

using namespace pw::imap;

// abort makes the fuzzer record the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Keeps spooled literal bytes in a string; readAt serves them through a LiteralData view.
class MemorySpool final : public LiteralSpool {
 public:
  pw::Status append(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  uint64_t size() const override { return data_.size(); }
  pw::Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const override {
    return LiteralData(data_).readAt(offset, out);
  }

 private:
  std::string data_;
};

// Each event becomes a string, so the whole run and the piecewise run can be compared with ==.
std::vector<std::string> events(std::string_view input, std::size_t piece, bool afterLogin) {
  Parser p(afterLogin ? Parser::afterLogin() : Parser::beforeLogin());
  std::vector<std::string> out;
  while (!input.empty()) {
    const std::size_t n = std::min(piece, input.size());
    p.feed(input.substr(0, n));
    input.remove_prefix(n);
    // Drains every event the fed bytes allow before feeding the next piece.
    while (true) {
      Parser::Event e = p.next();
      if (e.kind == Parser::Kind::NeedMore) break;
      std::string ev = std::to_string(static_cast<int>(e.kind)) + " " + e.tag + " " + e.text;
      if (e.kind == Parser::Kind::Literal) {
        const Parser::LiteralInfo& l = e.literal;
        ev += " " + std::to_string(l.size) + (l.appendMessage ? " append " + l.mailbox : "");
        // The choice depends only on the literal's size, so both runs take the same path while
        // kept, spooled and refused literals are all exercised.
        switch (l.size % 3) {
          case 0: ev += p.acceptLiteral() ? " kept" : " not kept"; break;
          case 1: ev += p.acceptLiteral(std::make_shared<MemorySpool>()) ? " spooled" : " not spooled"; break;
          default: p.refuseLiteral("refused"); break;
        }
      }
      if (e.kind == Parser::Kind::Command) {
        const Command& c = p.command();
        ev += " " + std::string(commandNameText(c.name)) + (c.uid ? " uid" : "");
        check(c.tag == e.tag && !c.tag.empty());
        if (const auto* a = std::get_if<AppendArgs>(&c.args)) {
          auto bytes = a->message.load(kMaxMessageLiteral);
          check(bytes.has_value() && bytes->size() == a->message.size());
          ev += " " + std::to_string(a->message.spooled()) + " " + *bytes;
        }
      }
      // Checked after every event, so the limits hold at each step, not just at the end.
      check(p.frame().size() <= kMaxCommandAfterLogin + kMaxLineLength);
      check(p.held() <= kMaxCommandAfterLogin + kMaxLineLength);
      out.push_back(std::move(ev));
      // Nothing after a Fatal event is parsed.
      if (e.kind == Parser::Kind::Fatal) return out;
    }
    // A NeedMore is expected only when buffered() reports zero.
    check(p.buffered() == 0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // One byte sets both choices: for example 0x85 gives 133 % 64 = 5, so piece 6, and its top bit
  // selects the after-login limits.
  const std::size_t piece = 1 + data[0] % 64;
  const bool afterLogin = (data[0] & 0x80) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A piece longer than the input feeds it in one call; an empty input gives no events in either
  // run.
  const auto whole = events(input, input.size() + 1, afterLogin);
  const auto split = events(input, piece, afterLogin);
  check(whole == split);
  return 0;
}
