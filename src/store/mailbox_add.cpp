// Mailbox: messages added other than by SMTP delivery (APPEND, COPY, MOVE),
// and retiring a mailbox whose files go away.
#include <algorithm>

#include "base/log.h"
#include "base/uuid.h"
#include "store/journal.h"
#include "store/mailbox.h"
#include "store/raw_files.h"

namespace pw::store {

Result<std::vector<uint32_t>> Mailbox::addMessages(const std::string& username,
                                                   const std::vector<NewMessage>& messages) {
  if (username.empty()) return fail("用户名不能为空");
  std::vector<uint32_t> uids;
  if (messages.empty()) return uids;
  // As deliver(): no reload sees a raw file before its record is in the list.
  std::shared_lock guard(changeGuard_);
  {
    std::lock_guard lock(mu_);
    if (retired_) return fail(std::string(kRetiredError));
  }
  EmailList added;
  added.reserve(messages.size());
  std::vector<std::string> literals;  // the bodies of `added`, encoded
  literals.reserve(messages.size());
  for (const NewMessage& m : messages) {
    if (!m.email) continue;
    const EmailPtr& e = m.email;
    e->ID = newUUIDv4();  // names the raw file: a copy never shares its source's
    if (e->MessageID.empty()) e->MessageID = fmt::format("<{}@{}>", e->ID, kMessageIdHost);
    e->UID = 0;
    // Links are not flushed one by one: the journal's flush flushes their
    // folder once, before the records (rawWritten_ below).
    auto rawFile = storeRawMessage(username, e->ID, m.raw, m.linkFrom, /*flushLink=*/false);
    if (!rawFile) {
      removeRawFiles(added);
      return fail(std::move(rawFile).error());
    }
    e->setRawFile(*rawFile);
    if (!m.raw.empty()) e->noteRawBytes(m.raw);
    added.push_back(e);
    // The content is complete: encode the body before taking the lock.
    std::optional<uint64_t> textBytes;
    if (auto st = e->appendBodyLiteral(literals.emplace_back(), textBytes); !st) {
      removeRawFiles(added);
      return fail(std::move(st).error());
    }
  }
  Status appended;
  std::size_t appendedCount = 0;
  {
    std::lock_guard lock(mu_);
    setAddressLocked(username);
    rawWritten_ += added.size();  // their names are flushed with the journal, before the records
    uint32_t next = nextUID_;
    for (const EmailPtr& e : added) {
      e->UID = next++;
      appended = appendLocked(JournalKind::Add, addPayload(*e, literals[appendedCount], next));
      if (!appended) break;
      ++appendedCount;
    }
    if (appended) {
      nextUID_ = next;
      for (const EmailPtr& e : added) {
        emails_.push_back(e);
        uids.push_back(e->UID);
      }
      touchLocked();
      emailsAbsent_ = false;
    } else if (appendedCount > 0) {
      // Records of this batch already in the journal are taken back.
      std::vector<std::string_view> ids;
      for (std::size_t i = 0; i < appendedCount; ++i) ids.push_back(added[i]->ID);
      (void)appendLocked(JournalKind::Remove, removePayload(ids));
    }
  }
  if (!appended) {
    removeRawFiles(added);
    return fail(std::move(appended).error());
  }
  if (auto st = flushJournal(); !st) {
    // Not on disk, so not added (as deliver()).
    {
      std::lock_guard lock(mu_);
      std::vector<std::string_view> ids;
      for (const EmailPtr& e : added) ids.push_back(e->ID);
      emails_.erase(
          std::remove_if(emails_.begin(), emails_.end(),
                         [&](const EmailPtr& e) { return std::find(added.begin(), added.end(), e) != added.end(); }),
          emails_.end());
      touchLocked();
      (void)appendLocked(JournalKind::Remove, removePayload(ids));
    }
    removeRawFiles(added);
    return fail(std::move(st).error());
  }
  return uids;
}

Status Mailbox::retire(const std::string& username, bool save) {
  // No delivery between its raw write and its record, no fold or load
  // running: after this nothing touches the files.
  std::unique_lock guard(changeGuard_);
  std::lock_guard folding(foldMu_);
  std::shared_ptr<Snapshot> snapshot;
  {
    std::lock_guard lock(mu_);
    if (retired_) return {};
    retired_ = true;
    if (journal_ && unflushed_) {
      if (auto st = journal_->file()->sync(); !st) {
        retired_ = false;
        return st;
      }
      unflushed_ = false;
    }
    if (rawWritten_ > rawFlushed_) {
      if (auto st = fs::syncFolder(rawDir(dataDir_, username)); !st) {
        retired_ = false;
        return st;
      }
      rawFlushed_ = rawWritten_;
    }
    if (save) snapshot = snapshotLocked(mailboxPath(dataDir_, username));
    journal_.reset();
  }
  if (snapshot) {
    if (auto st = commitSave(username, std::move(snapshot)); !st) {
      std::lock_guard lock(mu_);
      retired_ = false;
      return st;
    }
  }
  return {};
}

bool Mailbox::retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

}  // namespace pw::store
