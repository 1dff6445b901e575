#include "store/mailbox.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "store/journal.h"
#include "store/raw_files.h"

namespace pw::store {

namespace {

// A fold starts when the journal has grown to this share of the mailbox
// file, and never below kMinFoldBytes (besides the folds of idle mailboxes).
// A fold rewrites the whole file, so while mail keeps arriving the bytes
// written grow as the sum of a geometric series: with a quarter, about five
// times the mail itself. A load replays at most that quarter.
constexpr uint64_t kMinFoldBytes = 4 << 20;
constexpr uint64_t kFoldShare = 25;  // percent

// A fold that lets this much body text go returns the freed heap at once.
constexpr uint64_t kTrimAfterBytes = 8 << 20;

// A reload replaces the list by what the file holds. A record whose content
// is unchanged stays the same object (lists handed out earlier keep pointing
// at the live record, its raw message stays); its marks and the place of its
// body text are taken from the file.
void keepUnchangedRecords(const EmailList& current, EmailList& loaded) {
  std::unordered_map<std::string_view, const EmailPtr*> byID;
  byID.reserve(current.size());
  for (const auto& e : current) {
    if (e) byID.emplace(e->ID, &e);
  }
  for (auto& e : loaded) {
    if (!e) continue;
    auto it = byID.find(e->ID);
    if (it == byID.end()) continue;
    const EmailPtr& live = *it->second;
    byID.erase(it);  // a record is used once, even if the file repeats an ID
    if (!live->sameContent(*e)) continue;
    live->UID = e->UID;
    live->Read = e->Read;
    live->Deleted = e->Deleted;
    live->Flags = std::move(e->Flags);
    // The text is where the file just read holds it.
    live->placeBody(e->storedBody());
    e = live;
  }
}

MessageMarks marksOf(const Email& e) { return MessageMarks{e.UID, e.Read, e.Deleted, e.Flags}; }

// What a journal held, read for a load.
struct JournalContents {
  std::vector<JournalChange> changes;
  ParsedJournal::End end = ParsedJournal::End::Clean;
  uint64_t validBytes = 0;
  uint64_t size = 0;
  std::string problem;
};

Result<JournalContents> readJournal(const std::string& path) {
  JournalContents out;
  if (!fs::fileExists(path)) return out;
  auto bytes = fs::readFile(path, kMaxJournalBytes);
  if (!bytes) return fail(std::move(bytes).error());
  out.size = bytes->size();
  ParsedJournal parsed = parseJournal(*bytes);
  out.end = parsed.end;
  out.validBytes = parsed.validBytes;
  out.problem = std::move(parsed.problem);
  out.changes.reserve(parsed.records.size());
  for (const auto& r : parsed.records) {
    auto change = decodeJournalRecord(r);
    if (!change) {
      // A record whose checksum holds but whose content does not decode was
      // written by nothing we know: everything from it on is set aside.
      out.end = ParsedJournal::End::Corrupt;
      out.problem = fmt::format("record content damaged: {}", change.error());
      out.validBytes = r.offset;
      break;
    }
    out.changes.push_back(std::move(*change));
  }
  return out;
}

// Applies journal changes to a list, in order (see journal.h for why this is
// idempotent). Returns how many records changed something.
std::size_t applyJournal(EmailList& list, bool& absent, uint32_t& nextUID, std::vector<JournalChange>& changes) {
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]) index.emplace(list[i]->ID, i);
  }
  std::size_t applied = 0;
  bool removedAny = false;
  for (auto& c : changes) {
    switch (c.kind) {
      case JournalKind::Add: {
        EmailPtr& e = c.emails.front();
        if (c.nextUID > nextUID) nextUID = c.nextUID;
        if (index.count(e->ID) > 0) break;
        // A delivery has the highest UID and goes last. A record put back
        // after an expunge that failed goes back among the others by UID.
        std::size_t at = list.size();
        while (at > 0 && list[at - 1] && list[at - 1]->UID > e->UID) --at;
        if (at < list.size()) {
          for (auto& [id, i] : index) {
            if (i >= at) ++i;
          }
        }
        index.emplace(e->ID, at);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
        absent = false;
        ++applied;
        break;
      }
      case JournalKind::Marks:
        for (const auto& m : c.emails) {
          auto it = index.find(m->ID);
          if (it == index.end() || !list[it->second]) continue;
          Email& live = *list[it->second];
          live.Read = m->Read;
          live.Deleted = m->Deleted;
          live.Flags = m->Flags;
        }
        ++applied;
        break;
      case JournalKind::Remove:
        for (const auto& m : c.emails) {
          auto it = index.find(m->ID);
          if (it == index.end()) continue;
          list[it->second] = nullptr;  // compacted below; positions stay valid meanwhile
          index.erase(it);
          removedAny = true;
        }
        ++applied;
        break;
    }
  }
  if (removedAny) {
    // Null entries of the file itself are kept for the registry's validation;
    // only the removed ones are dropped, which the index no longer names.
    EmailList kept;
    kept.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i]) continue;
      kept.push_back(std::move(list[i]));
    }
    list = std::move(kept);
  }
  return applied;
}

}  // namespace

struct Mailbox::Snapshot {
  uint64_t seq = 0;
  uint64_t loadGen = 0;
  std::string path;
  std::vector<SnapshotEntry> entries;
  bool emailsAbsent = false;
  uint32_t nextUID = 1;
  uint64_t journalEnd = 0;  // the journal bytes this state holds
};

Mailbox::Mailbox(std::string dataDir, std::string address)
    : dataDir_(std::move(dataDir)), address_(std::move(address)) {}

Mailbox::~Mailbox() = default;

void Mailbox::setAddressLocked(const std::string& username) {
  if (address_.empty() && !username.empty()) address_ = username;
}

// ---- reading ----

bool UIDSet::hasStar() const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [](const Range& r) { return r.first == kStar || r.last == kStar; });
}

namespace {

// A UID set with its star resolved: sorted, merged, non-empty ranges.
class ResolvedUIDs {
 public:
  ResolvedUIDs(const UIDSet& set, uint32_t star) {
    std::vector<UIDSet::Range> rs;
    for (const auto& r : set.ranges()) {
      uint32_t a = r.first == UIDSet::kStar ? star : r.first;
      uint32_t b = r.last == UIDSet::kStar ? star : r.last;
      if (a == 0 || b == 0) continue;  // `*` of an empty mailbox
      if (a > b) std::swap(a, b);
      rs.push_back({a, b});
    }
    std::sort(rs.begin(), rs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& r : rs) {
      if (!ranges_.empty() && uint64_t{r.first} <= uint64_t{ranges_.back().last} + 1) {
        ranges_.back().last = std::max(ranges_.back().last, r.last);
      } else {
        ranges_.push_back(r);
      }
    }
  }
  bool contains(uint32_t uid) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                               [](uint32_t u, const UIDSet::Range& r) { return u < r.first; });
    return it != ranges_.begin() && uid <= std::prev(it)->last;
  }
  bool empty() const { return ranges_.empty(); }
  const std::vector<UIDSet::Range>& ranges() const { return ranges_; }

 private:
  std::vector<UIDSet::Range> ranges_;
};

}  // namespace

const Mailbox::Shape& Mailbox::shapeLocked() const {
  if (shape_.version == version_) return shape_;
  Shape& sh = shape_;
  sh = Shape{};
  sh.version = version_;
  sh.uids.reserve(emails_.size());
  sh.presentUIDs.reserve(emails_.size());
  sh.positions.reserve(emails_.size());
  uint32_t last = 0;
  for (const auto& e : emails_) {
    if (!e) {
      sh.uids.push_back(0);
      sh.positions.push_back(0);
      sh.ascending = false;
      continue;
    }
    sh.positions.push_back(++sh.messages);
    sh.uids.push_back(e->UID);
    if (e->UID <= last) sh.ascending = false;
    last = e->UID;
    sh.maxUID = std::max(sh.maxUID, e->UID);
    if (e->UID != 0) sh.presentUIDs.push_back(e->UID);
  }
  return sh;
}

std::vector<std::size_t> Mailbox::selectLocked(const UIDSet& uids) const {
  const Shape& sh = shapeLocked();
  const ResolvedUIDs want(uids, sh.maxUID);
  std::vector<std::size_t> out;
  auto take = [&](std::size_t i) {
    if (emails_[i]) out.push_back(i);
  };
  if (sh.ascending) {
    // UIDs rise with the position (the usual case): each range is one span.
    for (const auto& r : want.ranges()) {
      auto from = std::lower_bound(sh.uids.begin(), sh.uids.end(), r.first);
      for (auto it = from; it != sh.uids.end() && *it <= r.last; ++it) {
        take(static_cast<std::size_t>(it - sh.uids.begin()));
      }
    }
  } else if (!want.empty()) {
    for (std::size_t i = 0; i < emails_.size(); ++i) {
      if (want.contains(sh.uids[i])) take(i);
    }
  }
  return out;
}

Listing Mailbox::emptyListingLocked(const Shape& sh) const {
  Listing out;
  out.nextUID = nextUID_;
  out.version = version_;
  out.messages = sh.messages;
  out.maxUID = sh.maxUID;
  return out;
}

Listing Mailbox::list() const {
  std::lock_guard lock(mu_);
  const Shape& sh = shapeLocked();
  Listing out = emptyListingLocked(sh);
  out.entries.reserve(emails_.size());
  for (std::size_t i = 0; i < emails_.size(); ++i) {
    if (const EmailPtr& e = emails_[i]) out.entries.push_back(Listed{e, marksOf(*e), sh.positions[i]});
  }
  return out;
}

Listing Mailbox::list(const UIDSet& uids) const {
  std::lock_guard lock(mu_);
  const Shape& sh = shapeLocked();
  Listing out = emptyListingLocked(sh);
  const std::vector<std::size_t> picked = selectLocked(uids);
  out.entries.reserve(picked.size());
  for (std::size_t i : picked) {
    const EmailPtr& e = emails_[i];
    out.entries.push_back(Listed{e, marksOf(*e), sh.positions[i]});
  }
  return out;
}

EmailList Mailbox::GetEmails() const {
  std::lock_guard lock(mu_);
  EmailList out;
  out.reserve(emails_.size());
  for (const auto& e : emails_) {
    if (e && !e->Deleted) out.push_back(e);
  }
  return out;
}

Mailbox::Counts Mailbox::counts() const {
  std::lock_guard lock(mu_);
  return Counts{emails_.size(), nextUID_};
}

Mailbox::Summary Mailbox::summary() const {
  std::lock_guard lock(mu_);
  const Shape& sh = shapeLocked();
  Summary out;
  out.nextUID = nextUID_;
  out.messages = sh.messages;
  out.maxUID = sh.maxUID;
  for (const auto& e : emails_) {
    if (e && !e->Read) ++out.unseen;
  }
  return out;
}

std::vector<std::string> Mailbox::keywords(std::size_t limit) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& e : emails_) {
    if (!e) continue;
    for (const std::string& f : items(e->Flags)) {
      if (out.size() >= limit) return out;
      if (f.empty() || f.front() == '\\') continue;
      if (std::none_of(out.begin(), out.end(), [&](const std::string& k) { return equalFold(k, f); })) {
        out.push_back(f);
      }
    }
  }
  return out;
}

uint64_t Mailbox::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

Listing Mailbox::marksChangedSince(uint64_t& since) const {
  std::lock_guard lock(mu_);
  const Shape& sh = shapeLocked();
  Listing out = emptyListingLocked(sh);
  if (since < marksChanges_) {
    for (std::size_t i = 0; i < emails_.size(); ++i) {
      const EmailPtr& e = emails_[i];
      if (e && e->MarksChange > since) out.entries.push_back(Listed{e, marksOf(*e), sh.positions[i]});
    }
  }
  since = marksChanges_;
  return out;
}

std::vector<uint32_t> Mailbox::uids() const {
  std::lock_guard lock(mu_);
  return shapeLocked().presentUIDs;
}

// ---- change notification ----

Result<std::unique_ptr<Mailbox::Watch>> Mailbox::watch(std::shared_ptr<const Mailbox> mailbox) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return failf("eventfd: {}", std::strerror(errno));
  {
    std::lock_guard lock(mailbox->watchMu_);
    mailbox->watchers_.push_back(fd);
    mailbox->watched_.store(true);
  }
  return std::unique_ptr<Watch>(new Watch(std::move(mailbox), fd));
}

Mailbox::Watch::~Watch() {
  mailbox_->removeWatch(fd_);
  ::close(fd_);
}

void Mailbox::Watch::clear() {
  uint64_t count;
  while (::read(fd_, &count, sizeof count) > 0) {
  }
}

void Mailbox::removeWatch(int fd) const {
  std::lock_guard lock(watchMu_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), fd), watchers_.end());
  watched_.store(!watchers_.empty());
}

void Mailbox::notifyWatchers() const {
  if (!watched_.load()) return;
  std::lock_guard lock(watchMu_);
  const uint64_t one = 1;
  // Non-blocking: a counter that is full already wakes its reader.
  for (int fd : watchers_) (void)!::write(fd, &one, sizeof one);
}

uint64_t Mailbox::journalBytes() const {
  std::lock_guard lock(mu_);
  return journal_ ? journal_->size() : 0;
}

// ---- the journal ----

Result<Journal*> Mailbox::journalLocked() {
  if (retired_) return fail(std::string(kRetiredError));
  if (journal_) return journal_.get();
  if (address_.empty()) return fail("用户名不能为空");
  if (auto st = fs::mkdirs(dataDir_); !st) return fail(std::move(st).error());
  auto j = Journal::open(journalPath(dataDir_, address_));
  if (!j) return fail(std::move(j).error());
  journal_ = std::move(*j);
  return journal_.get();
}

Status Mailbox::appendLocked(JournalKind kind, std::string_view payload) {
  auto j = journalLocked();
  if (!j) return fail(std::move(j).error());
  if (auto st = (*j)->append(kind, payload); !st) return st;
  ++appendSeq_;
  lastChange_ = std::chrono::steady_clock::now();
  if (!unflushed_) {
    unflushed_ = true;
    firstUnflushed_ = lastChange_;
  }
  return {};
}

Status Mailbox::flushJournal() {
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = appendSeq_;
  }
  if (seq == 0) return {};
  auto result = flushes_.commit(seq, [this]() -> Result<uint64_t> {
    std::shared_ptr<fs::AppendFile> file;
    uint64_t covered;
    bool renamed;
    uint64_t rawWritten;
    std::string rawFolder;
    {
      std::lock_guard lock(mu_);
      rawWritten = rawWritten_;
      if (rawWritten > rawFlushed_) rawFolder = rawDir(dataDir_, address_);
      if (journal_) file = journal_->file();
      covered = appendSeq_;
      renamed = journalRenamed_;
    }
    // The names of raw files written since the last flush, before the
    // records that refer to them.
    if (!rawFolder.empty()) {
      if (auto st = fs::syncFolder(rawFolder); !st) return fail(std::move(st).error());
    }
    if (!file) {
      // Closed since by a load, which flushed it first.
      std::lock_guard lock(mu_);
      rawFlushed_ = std::max(rawFlushed_, rawWritten);
      return 0;
    }
    // A journal renamed into place by a fold keeps its name only once its
    // folder is flushed; until then a crash brings back the older file.
    if (renamed) {
      if (auto st = fs::syncDirOf(file->path()); !st) return fail(std::move(st).error());
    }
    if (auto st = file->sync(); !st) return fail(std::move(st).error());
    std::lock_guard lock(mu_);
    rawFlushed_ = std::max(rawFlushed_, rawWritten);
    if (renamed && journal_ && journal_->file() == file) journalRenamed_ = false;
    if (appendSeq_ == covered) unflushed_ = false;
    return 0;
  });
  if (!result) return fail(std::move(result).error());
  return {};
}

// ---- changes ----

void Mailbox::AddEmail(EmailPtr email) {
  if (!email) return;
  std::lock_guard lock(mu_);
  if (email->ID.empty()) email->ID = newUUIDv4();
  if (email->UID == 0) email->UID = nextUID_++;
  if (email->MessageID.empty()) email->MessageID = fmt::format("<{}@{}>", email->ID, kMessageIdHost);
  emails_.push_back(std::move(email));
  emailsAbsent_ = false;
  touchLocked();
}

Result<Mailbox::Delivered> Mailbox::deliver(const std::string& username, const EmailPtr& email, std::string_view raw,
                                            std::string& sharedRaw) {
  if (username.empty()) return fail("用户名不能为空");
  if (!email) return fail("邮件为空");
  // Held from the raw write until the record is in the list: a reload (which
  // removes raw files without a message) never sees the file alone.
  std::shared_lock guard(changeGuard_);
  if (email->ID.empty()) email->ID = newUUIDv4();  // names the raw file
  if (email->MessageID.empty()) email->MessageID = fmt::format("<{}@{}>", email->ID, kMessageIdHost);
  auto rawFile = storeRawMessage(username, email->ID, raw, sharedRaw);
  if (!rawFile) return fail(std::move(rawFile).error());
  email->setRawFile(*rawFile);
  email->noteRawBytes(raw);  // what a download needs to know, without reading the file again
  {
    // Its name is flushed with the journal, before the record (raw_files.h).
    std::lock_guard lock(mu_);
    setAddressLocked(username);
    ++rawWritten_;
  }
  auto dropRaw = [&] {
    removeRawFiles({email});
    if (sharedRaw == *rawFile) sharedRaw.clear();
  };
  // The content is complete: encode the body before taking the lock.
  std::string bodyLiteral;
  std::optional<uint64_t> textBytes;
  if (auto st = email->appendBodyLiteral(bodyLiteral, textBytes); !st) {
    dropRaw();
    return fail(std::move(st).error());
  }

  Delivered d;
  Status appended;
  {
    std::lock_guard lock(mu_);
    setAddressLocked(username);
    d.before = emails_.size();
    const uint32_t uidBefore = email->UID;
    uint32_t next = nextUID_;
    if (email->UID == 0) email->UID = next++;
    appended = appendLocked(JournalKind::Add, addPayload(*email, bodyLiteral, next));
    if (appended) {
      nextUID_ = next;
      emails_.push_back(email);
      touchLocked();
      emailsAbsent_ = false;
      d.after = emails_.size();
    } else {
      email->UID = uidBefore;
    }
  }
  if (!appended) {
    dropRaw();
    return fail(std::move(appended).error());
  }
  if (auto st = flushJournal(); !st) {
    // Not on disk, so not delivered: take it out again, and tell a later
    // replay of whatever did reach the disk that it is gone.
    {
      std::lock_guard lock(mu_);
      emails_.erase(std::remove(emails_.begin(), emails_.end(), email), emails_.end());
      touchLocked();
      (void)appendLocked(JournalKind::Remove, removePayload({email->ID}));
    }
    dropRaw();
    return fail(std::move(st).error());
  }
  if (sharedRaw.empty()) sharedRaw = *rawFile;
  return d;
}

Result<std::size_t> Mailbox::updateMarks(const std::string& username, const MarkChange& change) {
  std::lock_guard lock(mu_);
  setAddressLocked(username);
  std::vector<std::pair<Email*, MessageMarks>> changed;
  for (const auto& e : emails_) {
    if (!e) continue;
    MessageMarks m = marksOf(*e);
    if (!change(*e, m)) continue;
    m.uid = e->UID;
    changed.emplace_back(e.get(), std::move(m));
  }
  if (auto st = commitMarksLocked(changed); !st) return fail(std::move(st).error());
  return changed.size();
}

Result<std::size_t> Mailbox::updateMarks(const std::string& username, const UIDSet& uids,
                                         const PlacedMarkChange& change) {
  std::lock_guard lock(mu_);
  setAddressLocked(username);
  std::vector<std::pair<Email*, MessageMarks>> changed;
  const Shape& sh = shapeLocked();
  for (std::size_t i : selectLocked(uids)) {
    Email& e = *emails_[i];
    MessageMarks m = marksOf(e);
    if (!change(e, m, sh.positions[i])) continue;
    m.uid = e.UID;
    changed.emplace_back(&e, std::move(m));
  }
  if (auto st = commitMarksLocked(changed); !st) return fail(std::move(st).error());
  return changed.size();
}

Status Mailbox::commitMarksLocked(std::vector<std::pair<Email*, MessageMarks>>& changed) {
  if (changed.empty()) return {};
  if (!address_.empty()) {
    std::vector<MarksOf> records;
    records.reserve(changed.size());
    for (const auto& [e, m] : changed) records.push_back(MarksOf{e->ID, &m});
    if (auto st = appendLocked(JournalKind::Marks, marksPayload(records)); !st) return st;
  }
  bool touched = false;
  ++marksChanges_;
  for (auto& [e, m] : changed) {
    touched = touched || e->Deleted != m.deleted;
    e->Read = m.read;
    e->Deleted = m.deleted;
    e->Flags = std::move(m.flags);
    e->MarksChange = marksChanges_;
  }
  if (touched) {
    touchLocked();
  } else {
    notifyWatchers();
  }
  return {};
}

bool Mailbox::MarkAsRead(const std::string& id) {
  bool found = false;
  auto r = updateMarks({}, [&](const Email& e, MessageMarks& m) {
    if (found || e.ID != id || m.deleted) return false;
    found = true;
    m.read = true;
    return true;
  });
  return r && found;
}

bool Mailbox::DeleteEmail(uint32_t index) {
  uint32_t position = 0;
  bool found = false;
  auto r = updateMarks({}, [&](const Email&, MessageMarks& m) {
    if (++position != index) return false;
    found = true;
    m.deleted = true;
    return true;
  });
  return r && found;
}

Result<EmailList> Mailbox::expungeImpl(const std::string& username, const std::function<bool(const Email&)>& picked,
                                       bool absentWhenEmpty) {
  EmailList removed;
  std::vector<std::pair<std::size_t, EmailPtr>> positions;  // to put them back
  {
    std::lock_guard lock(mu_);
    setAddressLocked(username);
    std::vector<std::string_view> ids;
    for (std::size_t i = 0; i < emails_.size(); ++i) {
      const auto& e = emails_[i];
      if (e && picked(*e)) {
        ids.push_back(e->ID);
        positions.emplace_back(i, e);
      }
    }
    if (ids.empty()) return removed;
    if (auto st = appendLocked(JournalKind::Remove, removePayload(ids)); !st) return fail(std::move(st).error());
    EmailList kept;
    kept.reserve(emails_.size() - ids.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < emails_.size(); ++i) {
      if (next < positions.size() && positions[next].first == i) {
        removed.push_back(std::move(emails_[i]));
        ++next;
      } else {
        kept.push_back(std::move(emails_[i]));
      }
    }
    emails_ = std::move(kept);
    touchLocked();
    emailsAbsent_ = absentWhenEmpty && emails_.empty();
  }
  if (auto st = flushJournal(); !st) {
    // Not on disk, so not expunged: the records go back where they were, and
    // a later replay of whatever did reach the disk adds them again.
    std::vector<std::string> literals(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
      std::optional<uint64_t> textBytes;
      if (auto read = positions[k].second->appendBodyLiteral(literals[k], textBytes); !read) {
        LOG("[邮箱] 错误: 读取邮件正文失败: {}", read.error());
      }
    }
    std::lock_guard lock(mu_);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const auto& [i, e] = positions[k];
      emails_.insert(emails_.begin() + static_cast<std::ptrdiff_t>(std::min(i, emails_.size())), e);
      touchLocked();
      if (!literals[k].empty()) (void)appendLocked(JournalKind::Add, addPayload(*e, literals[k], nextUID_));
    }
    emailsAbsent_ = false;
    return fail(std::move(st).error());
  }
  removeRawFiles(removed);  // only now is no stored message left without them
  return removed;
}

namespace {

// Deleted-marked records, and those whose ID is in `alsoIDs`.
std::function<bool(const Email&)> markedOr(const std::vector<std::string>& alsoIDs) {
  return [also = std::unordered_set<std::string_view>(alsoIDs.begin(), alsoIDs.end())](const Email& e) {
    return e.Deleted || also.count(e.ID) > 0;
  };
}

}  // namespace

Result<EmailList> Mailbox::expunge(const std::string& username, const std::vector<std::string>& alsoIDs) {
  return expungeImpl(username, markedOr(alsoIDs), /*absentWhenEmpty=*/true);
}

Result<EmailList> Mailbox::expunge(const std::string& username, const UIDSet& uids) {
  std::unordered_set<const Email*> inSet;
  EmailList held;  // keeps each address for the one record it names
  {
    std::lock_guard lock(mu_);
    for (std::size_t i : selectLocked(uids)) {
      inSet.insert(emails_[i].get());
      held.push_back(emails_[i]);
    }
  }
  // A record that left the list meanwhile is not picked; one that came is
  // not in the set.
  return expungeImpl(
      username, [&inSet](const Email& e) { return e.Deleted && inSet.count(&e) > 0; }, /*absentWhenEmpty=*/true);
}

Result<EmailList> Mailbox::removeMessages(const std::string& username, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> picked(ids.begin(), ids.end());
  return expungeImpl(
      username, [&picked](const Email& e) { return picked.count(e.ID) > 0; }, /*absentWhenEmpty=*/false);
}

Result<int> Mailbox::ExpungeDeletedEmails(const std::string& username, const std::vector<std::string>& alsoIDs) {
  LOG("准备从邮箱中移除已删除邮件: 用户={}", username);
  if (username.empty()) {
    LOG("保存清理后的邮箱失败: {}", "用户名不能为空");
    return fail("用户名不能为空");
  }
  auto removed = expungeImpl(username, markedOr(alsoIDs), /*absentWhenEmpty=*/false);
  if (!removed) {
    LOG("保存清理后的邮箱失败: {}", removed.error());
    return fail(std::move(removed).error());
  }
  if (removed->empty()) {
    LOG("没有邮件需要从邮箱中移除: 用户={}", username);
    return 0;
  }
  LOG("从邮箱中移除了 {} 封已删除的邮件: 用户={}", removed->size(), username);
  LOG("邮箱已更新: 用户={}, 剩余邮件={}", username, counts().emails);
  return static_cast<int>(removed->size());
}

// ---- folds ----

std::shared_ptr<Mailbox::Snapshot> Mailbox::snapshotLocked(const std::string& path) {
  auto s = std::make_shared<Snapshot>();
  s->seq = ++saveSeq_;
  s->loadGen = loadGen_;
  s->path = path;
  s->emailsAbsent = emailsAbsent_;
  s->nextUID = nextUID_;
  s->journalEnd = journal_ ? journal_->size() : 0;
  // Only the marks are copied under the lock; the content, which never
  // changes, is encoded by the writer.
  s->entries.reserve(emails_.size());
  for (const auto& e : emails_) s->entries.push_back(e ? SnapshotEntry{e, marksOf(*e)} : SnapshotEntry{});
  return s;
}

Status Mailbox::commitSave(const std::string& username, std::shared_ptr<Snapshot> snapshot) {
  LOG("[邮箱] 开始保存邮箱到磁盘: 用户={}, 邮件数量={}", username, snapshot->entries.size());
  if (auto st = fs::mkdirs(dataDir_); !st) {
    LOG("[邮箱] 创建maildata目录失败: {}", st.error());
    return st;
  }
  LOG("[邮箱] 保存邮箱到文件: {}", snapshot->path);
  uint64_t seq = snapshot->seq;
  auto result = commits_.commit(seq, [this, snap = std::move(snapshot)]() -> Result<uint64_t> {
    // Written as a stream: each body is copied from where it lies (the file
    // being replaced, or memory), never the whole file in memory.
    std::vector<PlacedBody> placed;
    uint64_t size = 0;
    auto file = fs::writeFileAtomic(snap->path, [&](const fs::PieceWriter& write) -> Status {
      auto written = writeMailbox(
          write, snap->entries, snap->emailsAbsent, snap->nextUID,
          [](const Email& e, std::string& out, std::optional<uint64_t>& textBytes) {
            return e.appendBodyLiteral(out, textBytes);
          },
          placed);
      if (!written) return fail(std::move(written).error());
      size = *written;
      return {};
    });
    if (!file) return fail(std::move(file).error());
    noteSaved(snap->path, snap->loadGen);
    // From now on the bodies are read from the new file; those that were
    // in memory let their text go.
    std::shared_ptr<const fs::ReadOnlyFile> shared(std::move(*file));
    uint64_t released = 0;
    for (std::size_t i = 0; i < snap->entries.size(); ++i) {
      if (!snap->entries[i].email) continue;
      if (auto old = snap->entries[i].email->storedBody(); old && !old->file) released += old->text.size();
      if (placed[i].length <= 2) continue;  // an empty text needs no place
      auto b = std::make_shared<StoredBody>();
      b->file = shared;
      b->offset = placed[i].offset;
      b->length = placed[i].length;
      b->textBytes = placed[i].textBytes;
      b->canonical = true;
      snap->entries[i].email->placeBody(std::move(b));
    }
    // Texts of many deliveries were scattered over the heap: give the pages
    // they leave free back to the system.
    if (released >= kTrimAfterBytes) ::malloc_trim(0);
    return size;
  });
  if (!result) {
    LOG("[邮箱] 写入邮箱文件失败: {}", result.error());
    return fail(std::move(result).error());
  }
  fileBytes_.store(*result);
  LOG("[邮箱] 成功保存邮箱到磁盘: 用户={}, 文件大小={}字节", username, *result);
  return {};
}

Status Mailbox::fold(const std::string& username) {
  std::lock_guard folding(foldMu_);
  std::shared_ptr<Snapshot> snapshot;
  {
    std::lock_guard lock(mu_);
    if (retired_) return {};  // its files are no longer its own
    setAddressLocked(username);
    snapshot = snapshotLocked(mailboxPath(dataDir_, username));
  }
  const uint64_t journalEnd = snapshot->journalEnd;
  if (auto st = commitSave(username, std::move(snapshot)); !st) return st;
  // The file holds every record up to journalEnd: the journal lets them go.
  // Failing to is harmless: replaying records the file holds changes nothing.
  if (auto st = cutJournal(journalEnd); !st) LOG("[邮箱] 警告: 无法清理邮箱日志: {}", st.error());
  return {};
}

Status Mailbox::cutJournal(uint64_t upTo) {
  // Records that came after the snapshot must stay, and stay durable: they
  // are copied to a new file flushed without the lock, which replaces the
  // journal if nothing was appended meanwhile (a steady stream of changes
  // gets a few tries, then the copy is made under the lock).
  constexpr int kTries = 3;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<fs::AppendFile> file;
    uint64_t end;
    {
      std::lock_guard lock(mu_);
      if (!journal_) return {};
      file = journal_->file();
      end = file->size();
      if (end <= upTo) {
        // Nothing came after: the file holds it all, flushed or not.
        if (auto st = file->truncate(0); !st) return st;
        unflushed_ = false;
        return {};
      }
      if (attempt == kTries) {
        auto tmp = copyJournalTail(*file, upTo, end);
        if (!tmp) return fail(std::move(tmp).error());
        return adoptJournalLocked(*tmp);
      }
    }
    // Bytes before `end` never change: only a fold cuts, and this is the one.
    auto tmp = copyJournalTail(*file, upTo, end);
    if (!tmp) return fail(std::move(tmp).error());
    {
      std::lock_guard lock(mu_);
      if (journal_ && journal_->file() == file && file->size() == end) return adoptJournalLocked(*tmp);
    }
    (void)fs::removeFile(*tmp);
  }
}

Result<std::string> Mailbox::copyJournalTail(const fs::AppendFile& file, uint64_t upTo, uint64_t end) {
  auto rest = file.read(upTo, end);
  if (!rest) return fail(std::move(rest).error());
  return fs::writeTempFile(file.path(), *rest);
}

Status Mailbox::adoptJournalLocked(const std::string& tmp) {
  const std::string path = journal_->path();
  if (auto st = fs::renameOver(tmp, path); !st) {
    (void)fs::removeFile(tmp);
    return st;
  }
  auto reopened = fs::AppendFile::open(path);
  if (!reopened) {
    // The next change opens it again; what it held is durable in it.
    journal_.reset();
    return fail(std::move(reopened).error());
  }
  journal_->adopt(std::shared_ptr<fs::AppendFile>(std::move(*reopened)));
  // Every record in it was flushed in the new file; the new name is not
  // durable until its folder is flushed, which the next flush does first.
  unflushed_ = false;
  journalRenamed_ = true;
  return {};
}

Status Mailbox::saveToDisk(const std::string& username) {
  if (username.empty()) return fail("用户名不能为空");
  return fold(username);
}

Status Mailbox::foldNow(const std::string& username) {
  if (auto st = flushJournal(); !st) LOG("[邮箱] 警告: 刷新邮箱日志失败: {}", st.error());
  if (journalBytes() == 0) return {};
  return fold(username);
}

void Mailbox::flushIfDue(std::chrono::steady_clock::duration flushAfter) {
  {
    std::lock_guard lock(mu_);
    if (!unflushed_ || std::chrono::steady_clock::now() - firstUnflushed_ < flushAfter) return;
  }
  if (auto st = flushJournal(); !st) LOG("[邮箱] 警告: 刷新邮箱日志失败: {}", st.error());
}

void Mailbox::foldIfDue(const std::string& username, std::chrono::steady_clock::duration idle) {
  {
    std::lock_guard lock(mu_);
    if (!journal_) return;
    const uint64_t size = journal_->size();
    const uint64_t threshold = std::max(kMinFoldBytes, fileBytes_.load() * kFoldShare / 100);
    if (size == 0 || (std::chrono::steady_clock::now() - lastChange_ < idle && size < threshold)) return;
  }
  if (auto st = fold(username); !st) LOG("[邮箱] 警告: 合并邮箱日志失败: {}", st.error());
}

// ---- loads ----

Status Mailbox::replayJournalLocked(const std::string& username, EmailList& list, bool& absent, uint32_t& nextUID,
                                    bool& replayed) {
  replayed = false;
  const std::string path = journalPath(dataDir_, username);
  // The journal is read whole from here on: let go of the open one, which a
  // set-aside or a cut below may replace (flushing what it was owed first).
  if (journal_ && unflushed_) {
    if (auto st = journal_->file()->sync(); !st) {
      LOG("[邮箱] 错误: 刷新邮箱日志失败: {}", st.error());
      return st;
    }
    unflushed_ = false;
  }
  journal_.reset();
  auto contents = readJournal(path);
  if (!contents) {
    LOG("[邮箱] 错误: 读取邮箱日志失败: {}", contents.error());
    return fail(std::move(contents).error());
  }
  if (contents->size == 0) return {};
  std::vector<JournalChange>& changes = contents->changes;
  const std::size_t applied = applyJournal(list, absent, nextUID, changes);
  attachRawFiles(username, list);
  LOG("[邮箱] 已重放邮箱日志: {}, 记录数={}, 生效={}", path, changes.size(), applied);
  replayed = true;
  switch (contents->end) {
    case ParsedJournal::End::Clean: break;
    case ParsedJournal::End::Torn: {
      LOG("[邮箱] 警告: 邮箱日志末尾的记录不完整，已丢弃: {} (偏移 {}: {})", path, contents->validBytes,
          contents->problem);
      auto j = journalLocked();
      if (j) {
        if (auto st = (*j)->file()->truncate(contents->validBytes); !st) {
          LOG("[邮箱] 错误: 无法截断邮箱日志: {}", st.error());
          journal_.reset();
          return st;
        }
      }
      break;
    }
    case ParsedJournal::End::Corrupt: {
      const std::string aside = fmt::format("{}{}{}", path, kUnreadableInfix, fileTimestamp(Time::now()));
      if (auto st = fs::renameNoReplace(path, aside); !st) {
        LOG("[邮箱] 错误: 无法保留损坏的邮箱日志 {}: {}", path, st.error());
        return st;
      }
      LOG("[邮箱] 错误: 邮箱日志在偏移 {} 处损坏 ({}), 已载入此前的 {} 条记录; 日志已另存为: {}", contents->validBytes,
          contents->problem, changes.size(), aside);
      break;
    }
  }
  // Open again, so that the fold that follows a replay knows what to cut.
  if (auto j = journalLocked(); !j) LOG("[邮箱] 错误: 无法打开邮箱日志: {}", j.error());
  return {};
}

Status Mailbox::loadFromDisk(const std::string& username) { return loadFromDisk(username, nullptr); }

Status Mailbox::loadFromDisk(const std::string& username, std::string* pathRead) {
  if (username.empty()) return fail("用户名不能为空");
  LOG("[邮箱] 开始从磁盘加载邮箱: 用户={}", username);
  if (auto st = fs::mkdirs(dataDir_); !st) {
    LOG("[邮箱] 创建maildata目录失败: {}", st.error());
    return st;
  }
  std::string path = mailboxPath(dataDir_, username);
  LOG("[邮箱] 尝试加载新格式邮箱文件: {}", path);
  bool replayed = false;
  if (!fs::fileExists(path)) {
    std::string old = oldMailboxPath(dataDir_, username);
    LOG("[邮箱] 新格式文件不存在，尝试旧格式: {}", old);
    if (!fs::fileExists(old)) {
      LOG("[邮箱] 邮箱文件不存在，初始化新邮箱: {}", username);
      {
        std::unique_lock folding(foldMu_);
        std::lock_guard lock(mu_);
        setAddressLocked(username);
        EmailList list;
        bool absent = false;
        uint32_t next = 1;
        if (auto st = replayJournalLocked(username, list, absent, next, replayed); !st) return st;
        forgetFileLocked();
        emails_ = std::move(list);
        touchLocked();
        emailsAbsent_ = false;
        (void)absent;
        nextUID_ = next;
      }
      return saveToDisk(username);
    }
    path = std::move(old);
  }
  if (pathRead) *pathRead = path;
  std::unique_lock folding(foldMu_);
  const auto before = stampOf(path);
  auto file = fs::ReadOnlyFile::open(path);
  if (!file) {
    LOG("[邮箱] 读取邮箱文件失败: {}", file.error());
    return fail(std::move(file).error());
  }
  uint64_t fileBytes = 0;
  auto decoded = decodeMailboxFile(std::shared_ptr<const fs::ReadOnlyFile>(std::move(*file)), fileBytes);
  if (!decoded) {
    LOG("[邮箱] 解析邮箱JSON数据失败: {}", decoded.error());
    return fail(std::move(decoded).error());
  }
  fileBytes_.store(fileBytes);
  attachRawFiles(username, decoded->emails);
  const auto after = stampOf(path);
  std::size_t count;
  uint32_t nextUID;
  {
    std::lock_guard lock(mu_);
    setAddressLocked(username);
    uint32_t next = decoded->nextUID == 0 ? 1 : decoded->nextUID;
    if (auto st = replayJournalLocked(username, decoded->emails, decoded->emailsAbsent, next, replayed); !st) {
      return st;
    }
    noteLoadedLocked(before, after);
    emails_ = std::move(decoded->emails);
    touchLocked();
    emailsAbsent_ = decoded->emailsAbsent;
    nextUID_ = next;
    count = emails_.size();
    nextUID = nextUID_;
  }
  folding.unlock();
  LOG("[邮箱] 成功从磁盘加载邮箱: 用户={}, 邮件数量={}, 下一个UID={}", username, count, nextUID);
  // What the journal held goes into the file now, so that every reader of
  // the file sees it. A failed fold keeps the journal: nothing is lost.
  if (replayed) {
    if (auto st = fold(username); !st) LOG("[邮箱] 警告: 合并邮箱日志失败: {}", st.error());
  }
  return {};
}

Status Mailbox::loadFromFile(const std::string& filePath) {
  // A mailbox that knows its address has a journal, which must not be lost
  // under what the file holds.
  std::string address;
  {
    std::lock_guard lock(mu_);
    address = address_;
  }
  return loadFromFile(filePath, address);
}

Status Mailbox::loadFromFile(const std::string& filePath, const std::string& username) {
  LOG("尝试从文件加载邮箱: {}", filePath);
  if (!fs::fileExists(filePath)) return failf("邮箱文件不存在: {}", filePath);
  // No fold may cut the journal between reading the file and replaying it.
  std::unique_lock folding(foldMu_);
  const auto before = stampOf(filePath);
  auto file = fs::ReadOnlyFile::open(filePath);
  if (!file) return failf("读取邮箱文件失败: {}", file.error());
  // Decoding needs no lock: the result is private until it replaces the list.
  uint64_t fileBytes = 0;
  auto decoded = decodeMailboxFile(std::shared_ptr<const fs::ReadOnlyFile>(std::move(*file)), fileBytes);
  if (!decoded) return failf("解析邮箱JSON数据失败: {}", decoded.error());
  EmailList valid;
  valid.reserve(decoded->emails.size());
  for (auto& e : decoded->emails) {
    if (e) valid.push_back(std::move(e));
  }
  if (!decoded->emails.empty() && valid.empty()) return fail("加载的邮箱没有有效邮件");
  if (!username.empty()) attachRawFiles(username, valid);
  const auto after = stampOf(filePath);
  std::size_t validCount = valid.size();
  bool replayed = false;
  {
    std::lock_guard lock(mu_);
    uint32_t next = decoded->nextUID == 0 ? 1 : decoded->nextUID;
    bool absent = decoded->emailsAbsent;
    if (!username.empty()) {
      setAddressLocked(username);
      if (auto st = replayJournalLocked(username, valid, absent, next, replayed); !st) return st;
    }
    noteLoadedLocked(before, after);
    if (!emails_.empty() && !valid.empty()) keepUnchangedRecords(emails_, valid);
    emails_ = std::move(valid);
    touchLocked();
    emailsAbsent_ = absent;
    nextUID_ = next;
  }
  folding.unlock();
  LOG("成功从文件加载邮箱，有效邮件数量: {}", validCount);
  if (replayed) {
    if (auto st = fold(username); !st) LOG("[邮箱] 警告: 合并邮箱日志失败: {}", st.error());
  }
  return {};
}

// ---- raw message files ----

void Mailbox::attachRawFiles(const std::string& username, EmailList& list) const {
  const std::string dir = rawDir(dataDir_, username);
  auto listing = listRawFiles(dir);
  if (!listing) {
    LOG("[邮箱] 读取原始邮件目录失败: {}", listing.error());
    return;
  }
  if (listing->ids.empty()) return;
  for (auto& e : list) {
    if (e && e->rawFile().empty() && listing->ids.count(e->ID) > 0) e->setRawFile(rawPath(dataDir_, username, e->ID));
  }
}

Result<std::string> Mailbox::storeRawMessage(const std::string& username, const std::string& id, std::string_view bytes,
                                             const std::string& linkFrom, bool flushLink) {
  std::string path = rawPath(dataDir_, username, id);
  if (username.empty() || path.empty()) return failf("无法保存原始邮件: 无效的邮件ID {}", id);
  if (!linkFrom.empty()) {
    if (linkRawFile(linkFrom, path, flushLink)) return path;
    // Another file system, or the other copy is gone already: write our own.
    if (bytes.empty()) return failf("邮件原文已不存在: {}", linkFrom);
  }
  if (auto st = writeRawFile(path, bytes); !st) return fail(std::move(st).error());
  return path;
}

void Mailbox::removeRawFiles(const EmailList& removed) {
  for (const auto& e : removed) {
    if (!e || e->rawFile().empty()) continue;
    if (auto st = removeRawFile(e->rawFile()); !st) LOG("[邮箱] 删除原始邮件文件失败: {}", st.error());
  }
}

void Mailbox::removeOrphanRawFiles(const std::string& username) {
  if (username.empty()) return;
  const std::string dir = rawDir(dataDir_, username);
  auto listing = listRawFiles(dir);
  if (!listing) {
    LOG("[邮箱] 读取原始邮件目录失败: {}", listing.error());
    return;
  }
  std::vector<std::string> orphans = std::move(listing->leftovers);
  {
    std::lock_guard lock(mu_);
    for (const auto& e : emails_) {
      if (e) listing->ids.erase(e->ID);
    }
  }
  for (const std::string& id : listing->ids) orphans.push_back(id + std::string(kRawFileSuffix));
  for (const std::string& name : orphans) {
    std::string path = dir + "/" + name;
    if (auto st = removeRawFile(path); !st) {
      LOG("[邮箱] 删除原始邮件文件失败: {}", st.error());
    } else {
      LOG("[邮箱] 已删除不属于任何邮件的原始邮件文件: {}", path);
    }
  }
}

void Mailbox::removeWriteLeftovers(const std::string& username) {
  std::lock_guard folding(foldMu_);  // a fold's own temporary file is no leftover
  // The folder of the mailbox file (a folder's key holds a "/").
  const std::string file = mailboxPath(dataDir_, username);
  const std::size_t slash = file.rfind('/');
  const std::string dir = file.substr(0, slash);
  const std::string prefix = fmt::format("{}{}", file.substr(slash + 1), fs::kTempInfix);
  auto names = fs::listDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = fmt::format("{}/{}", dir, name);
    if (auto st = fs::removeFile(path); !st) {
      LOG("[邮箱] 删除未完成的邮箱临时文件失败: {}", st.error());
    } else {
      LOG("[邮箱] 已删除未完成的邮箱临时文件: {}", path);
    }
  }
}

// ---- the file as last written or read ----

std::optional<Mailbox::FileStamp> Mailbox::stampOf(const std::string& path) {
  auto version = fs::fileVersion(path);
  if (!version) return std::nullopt;
  return FileStamp{path, *version};
}

void Mailbox::noteLoadedLocked(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after) {
  const uint64_t gen = ++loadGen_;
  std::lock_guard lock(stampMu_);
  stampGen_ = gen;
  if (before && after && *before == *after) {
    stamp_ = before;
  } else {
    stamp_.reset();
  }
}

void Mailbox::noteSaved(const std::string& path, uint64_t gen) {
  auto written = stampOf(path);
  std::lock_guard lock(stampMu_);
  // A load that replaced the list after the snapshot was taken may have
  // dropped what this write holds: the list then matches no known file.
  if (gen == stampGen_ && written) {
    stamp_ = std::move(written);
  } else {
    stamp_.reset();
  }
}

void Mailbox::forgetFileLocked() { noteLoadedLocked(std::nullopt, std::nullopt); }

bool Mailbox::fileUnchanged(const std::string& path) const {
  auto now = stampOf(path);
  std::lock_guard lock(stampMu_);
  return now && stamp_ && *now == *stamp_;
}

}  // namespace pw::store
