/*
 * Rewrites message data into wire form in place, copying unchanged runs in bulk and splicing in an
 * extra CR or dot only where needed. The two flags carry over between calls, so a split between CR
 * and LF still sees the CR.
 */
#include "smtp/client/dot_encoder.h"

namespace pw::smtp {

void DotEncoder::encode(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() + in.size() / 32 + 2);
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\n') {
      if (!afterCr_) {
        out.append(in.substr(run, i - run));
        out.push_back('\r');
        // run moves to the LF itself, so it goes out with the next copied run.
        run = i;
      }
      lineStart_ = true;
      afterCr_ = false;
      continue;
    }
    if (c == '.' && lineStart_) {
      out.append(in.substr(run, i - run));
      out.push_back('.');
      run = i;
    }
    lineStart_ = false;
    afterCr_ = c == '\r';
  }
  out.append(in.substr(run));
}

void DotEncoder::finish(std::string& out) {
  if (!lineStart_) out += "\r\n";
  out += ".\r\n";
  lineStart_ = true;
  afterCr_ = false;
}

}  // namespace pw::smtp
