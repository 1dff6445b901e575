#include "smtp/server/data_reader.h"

#include <array>

#include "smtp/server/smtp_limits.h"

namespace pw::smtp {

namespace {

// The error of a connection that failed in the middle of the data. The end of
// the stream becomes "unexpected EOF" of kind Reset, so that it can never be
// taken for the end of the data (kind Eof).
Error dataConnError(const Error& e) {
  if (e.isEof()) return Error(kUnexpectedEof, ErrorKind::Reset);
  return e;
}

}  // namespace

MessageReader::MessageReader(Wire& wire, int64_t maxBytes) : wire_(wire), maxBytes_(maxBytes) {}

std::size_t MessageReader::decode(char* out, std::size_t cap) {
  std::size_t n = 0;
  while (n < cap && !decoder_.ended() && !connError_) {
    auto in = wire_.input();
    if (!in) {
      connError_ = dataConnError(in.error());
      break;
    }
    auto step = decoder_.feed(*in, out + n, cap - n);
    wire_.consume(step.consumed);
    n += step.produced;
  }
  return n;
}

Result<std::size_t> MessageReader::read(std::span<char> buf) {
  if (tooBig_) return fail(Error(kMessageTooBig, ErrorKind::Other, 552));
  if (buf.empty()) return std::size_t{0};
  std::size_t n = decode(buf.data(), buf.size());
  if (n > 0) {
    size_ += static_cast<int64_t>(n);
    if (maxBytes_ > 0 && size_ > maxBytes_) {
      tooBig_ = true;
      return fail(Error(kMessageTooBig, ErrorKind::Other, 552));
    }
    // An end or error found while filling is reported by the next read.
    return n;
  }
  if (connError_) return fail(*connError_);
  return fail(Error(kEndOfData, ErrorKind::Eof));
}

Status MessageReader::drain() {
  std::array<char, kDrainChunk> sink;
  while (!decoder_.ended() && !connError_) decode(sink.data(), sink.size());
  if (connError_) return fail(*connError_);
  return {};
}

}  // namespace pw::smtp
