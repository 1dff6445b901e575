/*
 * Backs a spool with a scratch file in the given folder: appended bytes go straight to the file,
 * and the size and reads at an offset come from that file.
 */
#include "imap/engine/literal_spool.h"

#include "base/fs.h"
#include "base/log.h"

namespace pw::imap {
namespace {

class FileSpool final : public LiteralSpool {
 public:
  explicit FileSpool(std::unique_ptr<fs::ScratchFile> file) : file_(std::move(file)) {}

  Status append(std::string_view bytes) override {
    // The file system's error goes only to the log; the client is only told to try again later.
    if (auto st = file_->append(bytes); !st) {
      LOG("[IMAP] literal spool: {}", st.error());
      return fail("[UNAVAILABLE] Cannot store the message now; try again later");
    }
    return {};
  }
  uint64_t size() const override { return file_->size(); }
  Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const override { return file_->readAt(offset, out); }

 private:
  std::unique_ptr<fs::ScratchFile> file_;
};

}  // namespace

Result<LiteralSpoolPtr> makeFileSpool(const std::string& dir) {
  auto file = fs::ScratchFile::create(dir);
  if (!file) return fail(std::move(file).error());
  return LiteralSpoolPtr(std::make_shared<FileSpool>(std::move(*file)));
}

}  // namespace pw::imap
