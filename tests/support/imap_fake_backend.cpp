/*
 * Implements the in-memory backend that the engine is tested against: FakeBackend logs users in
 * against FakeStore, FakeUser manages the store's mailbox map, and FakeMailbox serves each mailbox
 * operation from FakeMailboxData. Every object shares one FakeStore, and every call takes its
 * mutex. Each operation first passes through FakeStore::record, which logs a description of the
 * call and may fail it once. Mailboxes are found again by name on every call, so a mailbox renamed
 * or deleted while a FakeMailbox for it exists answers "no such mailbox". Message text is parsed
 * on demand into a header block and a body for FETCH and SEARCH.
 */
#include "imap_fake_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/time.h"
#include "imap/protocol/imap_limits.h"
#include "imap/protocol/lexer.h"

namespace pw::imap::testing {
namespace {

// Exact, case-sensitive comparison, so "\\seen" does not count as "\\Seen".
bool hasFlag(const FakeMessage& m, std::string_view flag) {
  return std::find(m.flags.begin(), m.flags.end(), flag) != m.flags.end();
}

// ASCII case-insensitive substring test, with each char cast to unsigned char before toupper. An
// empty needle always matches, so SEARCH SUBJECT "" matches every message, even one without a
// Subject.
bool containsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// The header block keeps the blank line, so a HEADER fetch returns it as a server would.
struct Split {
  std::string_view header;  // blank line included
  std::string_view body;
};

// A message with no blank line is taken as all header with an empty body. For "A: 1\r\n\r\nhi", p
// is 4, so header is "A: 1\r\n\r\n" and body is "hi".
Split split(std::string_view raw) {
  const std::size_t p = raw.find("\r\n\r\n");
  if (p == std::string_view::npos) return {raw, {}};
  return {raw.substr(0, p + 4), raw.substr(p + 4)};
}

// The header fields, each with its continuation lines.
std::vector<std::string_view> fields(std::string_view header) {
  // Each field keeps its own trailing CRLF, so joining the fields reproduces the header text. A
  // line starting with a space or tab widens the previous field's view to also cover that line.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find("\r\n", pos);
    if (end == std::string_view::npos) end = header.size();
    if (end == pos) break;  // the blank line
    if ((header[pos] == ' ' || header[pos] == '\t') && !out.empty()) {
      const char* start = out.back().data();
      out.back() = std::string_view(start, static_cast<std::size_t>(header.data() + end + 2 - start));
    } else {
      out.push_back(header.substr(pos, std::min(end + 2, header.size()) - pos));
    }
    pos = end + 2;
  }
  return out;
}

// Fields are matched by this upper-cased name, so callers and Section::fields must use upper-case
// names such as "DATE" to find anything.
std::string fieldName(std::string_view field) { return upperAscii(field.substr(0, field.find(':'))); }

// Only the first field with the name counts. Leading blanks and the final CRLF are stripped, but a
// folded value keeps its inner CRLF: "Subject: Hi\r\n there\r\n" gives "Hi\r\n there".
std::optional<std::string> headerValue(std::string_view header, std::string_view name) {
  for (std::string_view f : fields(header)) {
    if (fieldName(f) == name) {
      std::string_view v = f.substr(f.find(':') + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::vector<Address> addresses(const std::optional<std::string>& value) {
  std::vector<Address> out;
  if (!value) return out;
  std::string v = *value;
  std::optional<std::string> name;
  const auto lt = v.find('<');
  if (lt != std::string::npos) {
    std::string n = v.substr(0, lt);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (!n.empty()) name = n;
    v = v.substr(lt + 1, v.find('>') - lt - 1);
  }
  const auto at = v.find('@');
  Address a;
  a.name = name;
  a.mailbox = v.substr(0, at);
  if (at != std::string::npos) a.host = v.substr(at + 1);
  out.push_back(a);
  return out;
}

// Day number of the date in its own zone, rounded toward minus infinity so times before the epoch
// fall on the earlier day. A local second count of -1 gives (-1 - 86399) / 86400 = -1, not 0, and
// 86399 gives day 0.
int64_t dayOf(const DateTime& t) {
  const int64_t local = t.unixSeconds + int64_t{t.offsetMinutes} * 60;
  return local >= 0 ? local / 86400 : (local - 86399) / 86400;
}

// Each method locks the store, records the call and only then looks up its mailbox. A failure set
// with failNext therefore wins over a missing mailbox.
class FakeMailbox final : public Mailbox {
 public:
  FakeMailbox(std::shared_ptr<FakeStore> store, std::string name) : store_(std::move(store)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  // The result of record is ignored here, so failNext("Info") only uses up the failure and never
  // makes Info fail.
  MailboxInfo Info() const override {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->record("Info " + name_, "Info");
    MailboxInfo info;
    info.name = name_;
    if (name_ == "INBOX") info.attributes = {"\\Noinferiors"};
    return info;
  }

  // firstUnseen is the 1-based position among visible messages. With visible flags [\Seen], [], []
  // it is 2 and unseen is 3-1 = 2. It stays 0 when every message is seen.
  Result<MailboxStatus> Status(const std::vector<StatusItem>& items) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("Status " + name_, "Status")) return fail("fake failure: Status");
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    MailboxStatus st;
    st.name = name_;
    st.items = items;
    const auto vis = visible(*d);
    st.messages = static_cast<uint32_t>(vis.size());
    for (std::size_t i = 0; i < vis.size(); ++i) {
      if (!hasFlag(*vis[i], "\\Seen")) {
        ++st.unseen;
        if (st.firstUnseen == 0) st.firstUnseen = static_cast<uint32_t>(i) + 1;
      }
    }
    st.uidNext = d->uidNext;
    st.uidValidity = d->uidValidity;
    return st;
  }

  // Succeeds quietly when the mailbox no longer exists.
  pw::Status SetSubscribed(bool subscribed) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record(fmt::format("SetSubscribed {} {}", name_, subscribed), "SetSubscribed")) {
      return fail("fake failure: SetSubscribed");
    }
    if (FakeMailboxData* d = data()) d->subscribed = subscribed;
    return {};
  }

  pw::Status Check() override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("Check " + name_, "Check")) return fail("fake failure: Check");
    return {};
  }

  // Selected messages are copied out under the lock (the copies share the raw text), so the sink
  // can be fed afterwards without the mutex held.
  pw::Status ListMessages(bool uid, const SeqSet& set, const std::vector<FetchItem>& items,
                          MessageSink& sink) override {
    std::vector<std::pair<uint32_t, FakeMessage>> chosen;
    {
      std::lock_guard<std::mutex> lock(store_->mu);
      std::string names;
      for (const FetchItem& i : items) names += (names.empty() ? "" : " ") + i.name();
      if (store_->record(fmt::format("ListMessages {}{} [{}]", uid ? "UID " : "", set.toString(), names),
                         "ListMessages")) {
        return fail("fake failure: ListMessages");
      }
      FakeMailboxData* d = data();
      if (d == nullptr) return fail("no such mailbox");
      const auto vis = visible(*d);
      // Sets the number '*' means. In UID mode it is the last visible message's UID: messages are
      // appended with rising UIDs, so that is also the highest. Otherwise it is the visible
      // message count.
      const uint32_t max = uid ? (vis.empty() ? 0 : vis.back()->uid) : static_cast<uint32_t>(vis.size());
      for (std::size_t p = 0; p < vis.size(); ++p) {
        const uint32_t number = uid ? vis[p]->uid : static_cast<uint32_t>(p) + 1;
        // The sequence number reported is always the position among visible messages, also when
        // selecting by UID.
        if (set.contains(number, max)) chosen.emplace_back(static_cast<uint32_t>(p) + 1, *vis[p]);
      }
    }
    // No lock held while the engine takes the records.
    for (const auto& [seq, m] : chosen) {
      MessageRecord r;
      r.seq = seq;
      r.uid = m.uid;
      for (std::size_t i = 0; i < items.size(); ++i) r.set(i, value(m, items[i]));
      // A false return from the sink stops the listing early, and the call still succeeds.
      if (!sink.put(std::move(r))) break;
    }
    return {};
  }

  // Sequence numbers are positions in the candidate list, and maxUid stands for '*' in UID
  // criteria.
  Result<std::vector<uint32_t>> SearchMessages(bool uid, const SearchKey& criteria) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record(fmt::format("SearchMessages {}{}", uid ? "UID " : "", criteria.toString()), "SearchMessages")) {
      return fail("fake failure: SearchMessages");
    }
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    std::vector<uint32_t> out;
    std::vector<const FakeMessage*> candidates;
    // The question before an expunge is about the messages carrying
    // \Deleted, visible or not.
    const bool deletedOnly = criteria.kind == SearchKey::Kind::Deleted;
    // With a bare DELETED search, positions count every message, hidden ones included, so they can
    // differ from the numbers ListMessages reports when hideDeleted is on.
    if (deletedOnly) {
      for (const FakeMessage& m : d->messages) candidates.push_back(&m);
    } else {
      candidates = visible(*d);
    }
    const uint32_t maxUid = candidates.empty() ? 0 : candidates.back()->uid;
    for (std::size_t p = 0; p < candidates.size(); ++p) {
      const auto seq = static_cast<uint32_t>(p) + 1;
      if (matches(*candidates[p], seq, static_cast<uint32_t>(candidates.size()), maxUid, criteria)) {
        out.push_back(uid ? candidates[p]->uid : seq);
      }
    }
    return out;
  }

  // Set replaces the whole list, Add appends only missing flags, and Remove drops the first equal
  // entry. Setting flags to [\Seen] on a message with [\Draft] leaves [\Seen].
  pw::Status UpdateMessagesFlags(bool uid, const SeqSet& set, FlagOp op,
                                 const std::vector<std::string>& flags) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    std::string list;
    for (const auto& f : flags) list += (list.empty() ? "" : " ") + f;
    if (store_->record(
            fmt::format("UpdateMessagesFlags {}{} {} [{}]", uid ? "UID " : "", set.toString(), flagOpName(op), list),
            "UpdateMessagesFlags")) {
      return fail("fake failure: UpdateMessagesFlags");
    }
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    std::vector<FakeMessage*> targets;
    // A UID STORE with hideDeleted on can reach messages hidden by \Deleted, for example to take
    // the flag off again. A sequence-number STORE only sees visible messages.
    if (uid && store_->hideDeleted) {
      for (FakeMessage& m : d->messages) targets.push_back(&m);
    } else {
      // The const_cast is needed only because visible() returns const pointers; the pointers point
      // into d->messages, which is not const.
      for (const FakeMessage* m : visible(*d)) targets.push_back(const_cast<FakeMessage*>(m));
    }
    const uint32_t max = uid ? (targets.empty() ? 0 : targets.back()->uid) : static_cast<uint32_t>(targets.size());
    for (std::size_t p = 0; p < targets.size(); ++p) {
      FakeMessage& m = *targets[p];
      if (!set.contains(uid ? m.uid : static_cast<uint32_t>(p) + 1, max)) continue;
      if (op == FlagOp::Set) m.flags.clear();
      for (const std::string& f : flags) {
        auto it = std::find(m.flags.begin(), m.flags.end(), f);
        if (op == FlagOp::Remove) {
          if (it != m.flags.end()) m.flags.erase(it);
        } else if (it == m.flags.end()) {
          m.flags.push_back(f);
        }
      }
    }
    return {};
  }

  Result<CopyUids> CopyMessages(bool uid, const SeqSet& set, const std::string& destName) override {
    return copyTo("CopyMessages", uid, set, destName, false);
  }

  Result<CopyUids> MoveMessages(bool uid, const SeqSet& set, const std::string& destName) override {
    return copyTo("MoveMessages", uid, set, destName, true);
  }

  // Shared by COPY and MOVE. A missing source or destination both answer with TRYCREATE. The
  // copies keep their flags and internal date, get consecutive UIDs from the destination's
  // uidNext, and the UIDs are reported in out.from/out.to in source order.
  Result<CopyUids> copyTo(const std::string& op, bool uid, const SeqSet& set, const std::string& destName, bool move) {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record(fmt::format("{} {}{} {}", op, uid ? "UID " : "", set.toString(), destName), op)) {
      return fail("fake failure: " + op);
    }
    FakeMailboxData* d = data();
    auto dest = store_->mailboxes.find(destName);
    if (d == nullptr || dest == store_->mailboxes.end()) return fail("[TRYCREATE] No such mailbox: " + destName);
    const auto vis = visible(*d);
    const uint32_t max = uid ? (vis.empty() ? 0 : vis.back()->uid) : static_cast<uint32_t>(vis.size());
    // Messages are copied before anything is erased, because the source is changed before the
    // destination is filled.
    std::vector<FakeMessage> copies;
    CopyUids out;
    out.uidValidity = dest->second.uidValidity;
    for (std::size_t p = 0; p < vis.size(); ++p) {
      if (set.contains(uid ? vis[p]->uid : static_cast<uint32_t>(p) + 1, max)) {
        copies.push_back(*vis[p]);
        out.from.push_back(vis[p]->uid);
      }
    }
    // Removes source messages by UID. The copies were already taken, so moving within the same
    // mailbox still appends them with new UIDs.
    if (move) {
      std::erase_if(d->messages, [&](const FakeMessage& m) {
        return std::find(out.from.begin(), out.from.end(), m.uid) != out.from.end();
      });
    }
    for (FakeMessage& m : copies) {
      m.uid = dest->second.uidNext++;
      out.to.push_back(m.uid);
      dest->second.messages.push_back(std::move(m));
    }
    return out;
  }

  // Checks only that the mailbox exists; any size is accepted.
  pw::Status CheckAppend(uint64_t size) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record(fmt::format("CheckAppend {} {} bytes", name_, size), "CheckAppend")) {
      return fail("fake failure: CheckAppend");
    }
    if (data() == nullptr) return fail("no such mailbox");
    return {};
  }

  // Reads all of `message` in small pieces; the body kept is empty, its
  // size recorded as a number of bytes read.
  static Result<std::string> readThrough(const LiteralData& message) {
    // Reads 64 KiB at a time until readAt returns 0. Ending on a byte count other than
    // message.size() is reported as a short message.
    std::string piece(64 * 1024, '\0');
    uint64_t offset = 0;
    while (true) {
      auto n = message.readAt(offset, std::span<char>(piece.data(), piece.size()));
      if (!n) return fail(std::move(n).error());
      if (*n == 0) break;
      offset += *n;
    }
    if (offset != message.size()) return fail("fake failure: short message");
    return std::string();
  }

  // The body is read before the store is locked again, because reading a large or spooled literal
  // must not block other calls. The call is recorded only after the read, so a failure set with
  // failNext still consumes the whole literal.
  Result<AppendUid> CreateMessage(const std::vector<std::string>& flags, const std::optional<DateTime>& date,
                                  const LiteralData& message) override {
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(store_->mu);
      drop = store_->dropAppendedBodies;
    }
    auto body = drop ? readThrough(message) : message.load(kMaxMessageLiteral);
    if (!body) return fail(std::move(body).error());
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record(
            fmt::format("CreateMessage {} {} bytes{}", name_, message.size(), message.spooled() ? " from a spool" : ""),
            "CreateMessage")) {
      return fail("fake failure: CreateMessage");
    }
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    FakeMessage m;
    m.uid = d->uidNext++;
    m.flags = flags;
    m.raw = std::make_shared<const std::string>(std::move(*body));
    // Without a date from the client, the fixed time 1700000000 with offset 0 is stored.
    m.internalDate = date.value_or(DateTime{1700000000, 0});
    const AppendUid appended{d->uidValidity, m.uid};
    d->messages.push_back(std::move(m));
    return appended;
  }

  // Removes every \Deleted message, whether hideDeleted is on or not.
  pw::Status Expunge() override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("Expunge " + name_, "Expunge")) return fail("fake failure: Expunge");
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    std::erase_if(d->messages, [](const FakeMessage& m) { return hasFlag(m, "\\Deleted"); });
    return {};
  }

  // Removes only messages that carry \Deleted and whose UID is in the set. '*' is the last stored
  // message's UID, hidden ones included.
  pw::Status ExpungeMessages(const SeqSet& uids) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("ExpungeMessages " + name_ + " " + uids.toString(), "ExpungeMessages")) {
      return fail("fake failure: ExpungeMessages");
    }
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    const uint32_t star = d->messages.empty() ? 0 : d->messages.back().uid;
    std::erase_if(d->messages,
                  [&](const FakeMessage& m) { return hasFlag(m, "\\Deleted") && uids.contains(m.uid, star); });
    return {};
  }

  // The one operation not added to the call log, though failNext still applies to it.
  Result<std::vector<uint32_t>> VisibleUids() override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->failing == "VisibleUids") {
      store_->failing.clear();
      return fail("fake failure: VisibleUids");
    }
    FakeMailboxData* d = data();
    if (d == nullptr) return fail("no such mailbox");
    std::vector<uint32_t> out;
    for (const FakeMessage* m : visible(*d)) out.push_back(m->uid);
    return out;
  }

 private:
  // Returns a pointer into the store's map. It is valid only while mu is held and no mailbox is
  // added or removed.
  FakeMailboxData* data() {
    auto it = store_->mailboxes.find(name_);
    return it == store_->mailboxes.end() ? nullptr : &it->second;
  }

  // Keeps stored order (ascending UID), so index+1 is the sequence number. Pointers stay valid
  // only until the messages vector changes.
  std::vector<const FakeMessage*> visible(const FakeMailboxData& d) const {
    std::vector<const FakeMessage*> out;
    for (const FakeMessage& m : d.messages) {
      if (store_->hideDeleted && hasFlag(m, "\\Deleted")) continue;
      out.push_back(&m);
    }
    return out;
  }

  // Treats every message as one part. Part 1 is the body, part 1 MIME is a fixed text/plain
  // header, and any other part or part subsection is NIL. HEADER.FIELDS and HEADER.FIELDS.NOT copy
  // the chosen fields and close them with CRLF.
  static FetchValue section(const FakeMessage& m, const Section& sec) {
    const std::string_view raw = *m.raw;
    const Split parts = split(raw);
    // Whole, Header and Text results are built from the shared raw string and a view into it.
    auto slice = [&m](std::string_view v) { return FetchValue(Bytes(m.raw, v)); };
    if (!sec.part.empty()) {
      // A single-part message: part 1 is its body.
      if (sec.part != std::vector<uint32_t>{1}) return std::monostate{};
      if (sec.text == Section::Text::Mime) return Bytes::from("Content-Type: text/plain\r\n\r\n");
      if (sec.text != Section::Text::Whole) return std::monostate{};
      return slice(parts.body);
    }
    switch (sec.text) {
      case Section::Text::Whole: return slice(raw);
      case Section::Text::Header: return slice(parts.header);
      case Section::Text::Text: return slice(parts.body);
      case Section::Text::Mime: return std::monostate{};
      case Section::Text::HeaderFields:
      case Section::Text::HeaderFieldsNot: {
        const bool want = sec.text == Section::Text::HeaderFields;
        std::string out;
        for (std::string_view f : fields(parts.header)) {
          const bool listed = std::find(sec.fields.begin(), sec.fields.end(), fieldName(f)) != sec.fields.end();
          if (listed == want) out.append(f);
        }
        out += "\r\n";
        return Bytes::from(std::move(out));
      }
    }
    return std::monostate{};
  }

  // BODY and BODYSTRUCTURE give the same fixed single-part description. Its size is the body's
  // byte count and its lines are the body's '\n' count: "a\r\nb\r\n" gives size 6 and 2 lines.
  // Kinds without a case give NIL.
  static FetchValue value(const FakeMessage& m, const FetchItem& item) {
    const Split parts = split(*m.raw);
    switch (item.kind) {
      case FetchItem::Kind::Flags: return Flags{m.flags};
      case FetchItem::Kind::Rfc822Size: return Size{m.raw->size()};
      case FetchItem::Kind::InternalDate: return m.internalDate;
      case FetchItem::Kind::Rfc822: return Bytes::share(m.raw);
      case FetchItem::Kind::Envelope: {
        auto env = std::make_shared<Envelope>();
        env->date = headerValue(parts.header, "DATE");
        env->subject = headerValue(parts.header, "SUBJECT");
        env->from = addresses(headerValue(parts.header, "FROM"));
        env->to = addresses(headerValue(parts.header, "TO"));
        env->messageId = headerValue(parts.header, "MESSAGE-ID");
        return std::shared_ptr<const Envelope>(env);
      }
      case FetchItem::Kind::Body:
      case FetchItem::Kind::BodyStructure: {
        auto b = std::make_shared<BodyStructure>();
        b->params = {{"charset", "utf-8"}};
        b->size = parts.body.size();
        b->lines = static_cast<uint64_t>(std::count(parts.body.begin(), parts.body.end(), '\n'));
        return std::shared_ptr<const BodyStructure>(b);
      }
      case FetchItem::Kind::BodySection: return section(m, item.section);
      default: return std::monostate{};
    }
  }

  // Evaluates a search tree recursively. Or and Not read children[0] (and children[1] for Or), so
  // they assume the parser filled them. seq and count bound SequenceSet, and maxUid bounds Uid.
  static bool matches(const FakeMessage& m, uint32_t seq, uint32_t count, uint32_t maxUid, const SearchKey& k) {
    using K = SearchKey::Kind;
    const Split parts = split(*m.raw);
    auto header = [&](std::string_view name) { return headerValue(parts.header, name).value_or(""); };
    // The internal date's local day compared with the key's calendar day: -1 before, 0 on, 1
    // after.
    auto dateCmp = [&](const Date& d) {
      const int64_t day = dayOf(m.internalDate);
      const int64_t want = daysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
      return day < want ? -1 : (day > want ? 1 : 0);
    };
    switch (k.kind) {
      case K::And:
        return std::all_of(k.children.begin(), k.children.end(),
                           [&](const SearchKey& c) { return matches(m, seq, count, maxUid, c); });
      case K::Or: return matches(m, seq, count, maxUid, k.children[0]) || matches(m, seq, count, maxUid, k.children[1]);
      case K::Not: return !matches(m, seq, count, maxUid, k.children[0]);
      case K::All: return true;
      case K::Answered: return hasFlag(m, "\\Answered");
      case K::Deleted: return hasFlag(m, "\\Deleted");
      case K::Draft: return hasFlag(m, "\\Draft");
      case K::Flagged: return hasFlag(m, "\\Flagged");
      case K::Seen: return hasFlag(m, "\\Seen");
      case K::Unanswered: return !hasFlag(m, "\\Answered");
      case K::Undeleted: return !hasFlag(m, "\\Deleted");
      case K::Undraft: return !hasFlag(m, "\\Draft");
      case K::Unflagged: return !hasFlag(m, "\\Flagged");
      case K::Unseen: return !hasFlag(m, "\\Seen");
      case K::New:
      // No message is ever recent, so NEW and RECENT match nothing and OLD matches everything.
      case K::Recent: return false;
      case K::Old: return true;
      case K::Keyword: return hasFlag(m, k.text);
      case K::Unkeyword: return !hasFlag(m, k.text);
      case K::Bcc: return containsNoCase(header("BCC"), k.text);
      case K::Cc: return containsNoCase(header("CC"), k.text);
      case K::From: return containsNoCase(header("FROM"), k.text);
      case K::To: return containsNoCase(header("TO"), k.text);
      case K::Subject: return containsNoCase(header("SUBJECT"), k.text);
      // A HEADER key requires the field to exist, and the text is matched within its value, so an
      // empty text matches exactly the messages that have the field.
      case K::Header: return headerValue(parts.header, k.field).has_value() && containsNoCase(header(k.field), k.text);
      case K::Body: return containsNoCase(parts.body, k.text);
      case K::Text: return containsNoCase(*m.raw, k.text);
      case K::Before:
      // The SENT* keys also use the internal date, not the Date header.
      case K::SentBefore: return dateCmp(k.date) < 0;
      case K::On:
      case K::SentOn: return dateCmp(k.date) == 0;
      case K::Since:
      case K::SentSince: return dateCmp(k.date) >= 0;
      // Strict comparisons on the raw size in bytes: LARGER 10 does not match a 10-byte message.
      case K::Larger: return m.raw->size() > k.number;
      case K::Smaller: return m.raw->size() < k.number;
      case K::Uid: return k.set.contains(m.uid, maxUid);
      case K::SequenceSet: return k.set.contains(seq, count);
    }
    return false;
  }

  std::shared_ptr<FakeStore> store_;
  std::string name_;
};

// Keeps the logged-in name and the shared store. Mailbox objects it hands out hold the store, not
// the user.
class FakeUser final : public User {
 public:
  FakeUser(std::shared_ptr<FakeStore> store, std::string name) : store_(std::move(store)), name_(std::move(name)) {}

  std::string Username() const override { return name_; }

  // Mailboxes come out in the map's name order. With subscribed set, INBOX is listed even when not
  // subscribed.
  Result<std::vector<MailboxPtr>> ListMailboxes(bool subscribed) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record(fmt::format("ListMailboxes {}", subscribed), "ListMailboxes")) {
      return fail("fake failure: ListMailboxes");
    }
    std::vector<MailboxPtr> out;
    for (const auto& [name, data] : store_->mailboxes) {
      if (subscribed && !data.subscribed && name != "INBOX") continue;
      out.push_back(std::make_unique<FakeMailbox>(store_, name));
    }
    return out;
  }

  Result<MailboxPtr> GetMailbox(const std::string& name) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("GetMailbox " + name, "GetMailbox")) return fail("fake failure: GetMailbox");
    if (store_->mailboxes.count(name) == 0) return fail("No such mailbox: " + name);
    return MailboxPtr(std::make_unique<FakeMailbox>(store_, name));
  }

  // A new mailbox starts empty with uidNext 1, uidValidity 1 and no subscription.
  pw::Status CreateMailbox(const std::string& name) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("CreateMailbox " + name, "CreateMailbox")) return fail("fake failure: CreateMailbox");
    if (store_->mailboxes.count(name) != 0) return fail("Mailbox exists: " + name);
    store_->mailboxes[name];
    return {};
  }

  pw::Status DeleteMailbox(const std::string& name) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("DeleteMailbox " + name, "DeleteMailbox")) return fail("fake failure: DeleteMailbox");
    if (name == "INBOX") return fail("Cannot delete INBOX");
    if (store_->mailboxes.erase(name) == 0) return fail("No such mailbox: " + name);
    return {};
  }

  // The data, UIDs included, moves to the new name, and the old name is then removed from the map.
  pw::Status RenameMailbox(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (store_->record("RenameMailbox " + from + " " + to, "RenameMailbox")) {
      return fail("fake failure: RenameMailbox");
    }
    auto it = store_->mailboxes.find(from);
    if (it == store_->mailboxes.end()) return fail("No such mailbox: " + from);
    if (store_->mailboxes.count(to) != 0) return fail("Mailbox exists: " + to);
    store_->mailboxes[to] = std::move(it->second);
    store_->mailboxes.erase(from);
    return {};
  }

  // As with Info, failNext("Logout") is consumed but never reported.
  pw::Status Logout() override {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->record("Logout " + name_, "Logout");
    return {};
  }

 private:
  std::shared_ptr<FakeStore> store_;
  std::string name_;
};

}  // namespace

// No lock is taken, since no other thread can reach the store during construction.
FakeStore::FakeStore() {
  users["alice"] = "secret";
  mailboxes["INBOX"];
}

void FakeStore::addUser(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu);
  users[name] = password;
}

void FakeStore::addMailbox(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  mailboxes[name];
}

// A missing mailbox is created by operator[]. UIDs come from the same uidNext counter that
// CreateMessage uses, so delivered and appended messages never share a UID.
uint32_t FakeStore::deliver(const std::string& mailbox, const std::string& raw, std::vector<std::string> flags,
                            DateTime internalDate) {
  std::lock_guard<std::mutex> lock(mu);
  FakeMailboxData& d = mailboxes[mailbox];
  FakeMessage m;
  m.uid = d.uidNext++;
  m.flags = std::move(flags);
  m.raw = std::make_shared<const std::string>(raw);
  m.internalDate = internalDate;
  d.messages.push_back(std::move(m));
  return d.messages.back().uid;
}

// operator[] here and in the helpers below creates an empty mailbox when the name is unknown.
void FakeStore::removeExternally(const std::string& mailbox, uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(mailboxes[mailbox].messages, [uid](const FakeMessage& m) { return m.uid == uid; });
}

void FakeStore::setFlags(const std::string& mailbox, uint32_t uid, std::vector<std::string> flags) {
  std::lock_guard<std::mutex> lock(mu);
  for (FakeMessage& m : mailboxes[mailbox].messages) {
    if (m.uid == uid) m.flags = flags;
  }
}

// Returns an empty list both for a message without flags and for an unknown UID.
std::vector<std::string> FakeStore::flagsOf(const std::string& mailbox, uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu);
  for (const FakeMessage& m : mailboxes[mailbox].messages) {
    if (m.uid == uid) return m.flags;
  }
  return {};
}

std::vector<uint32_t> FakeStore::uids(const std::string& mailbox) {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<uint32_t> out;
  for (const FakeMessage& m : mailboxes[mailbox].messages) out.push_back(m.uid);
  return out;
}

// Returns a copy, so callers can keep it while the engine goes on recording.
std::vector<std::string> FakeStore::calls() {
  std::lock_guard<std::mutex> lock(mu);
  return callLog;
}

void FakeStore::clearCalls() {
  std::lock_guard<std::mutex> lock(mu);
  callLog.clear();
}

void FakeStore::failNext(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mu);
  failing = operation;
}

void FakeStore::setDropAppendedBodies(bool drop) {
  std::lock_guard<std::mutex> lock(mu);
  dropAppendedBodies = drop;
}

void FakeStore::setHideDeleted(bool hide) {
  std::lock_guard<std::mutex> lock(mu);
  hideDeleted = hide;
}

// Expects mu to be held by the caller. The call is always logged; failing is one-shot and is
// cleared on the first operation whose name matches exactly. For example, after failNext("Check")
// only the next Check fails.
bool FakeStore::record(const std::string& call, const std::string& operation) {
  callLog.push_back(call);
  if (failing != operation) return false;
  failing.clear();
  return true;
}

// The attempt is recorded before the credentials are checked, so failed logins also show in
// calls().
Result<UserPtr> FakeBackend::Login(const ConnInfo&, const std::string& username, const std::string& password) {
  std::lock_guard<std::mutex> lock(store_->mu);
  if (store_->record("Login " + username, "Login")) return fail("fake failure: Login");
  auto it = store_->users.find(username);
  if (it == store_->users.end() || it->second != password) {
    return fail("invalid username or password");
  }
  return UserPtr(std::make_unique<FakeUser>(store_, username));
}

}  // namespace pw::imap::testing
