// A POP3 session's message numbers, bound to the same messages for the
// whole session.
//
// At login the session numbers a copy of the mailbox's stored list, marked
// messages included: number n is position n of the list as it was then.
// Others may change that list meanwhile: another session's QUIT or an IMAP
// expunge removes records, an IMAP reload replaces every record by a new one
// read from the file, a delivery appends. Before each use the numbers are
// brought up to date with the stored list (sync):
//   - a record still in the list keeps its number;
//   - a record replaced by a reload is found again by its ID and keeps its
//     number;
//   - a record no longer in the list keeps its number, which designates no
//     message any more ("-ERR No such message") unless the record (or one
//     with its ID) comes back;
//   - a record appended to the list gets the next number.
// While nothing but deliveries changes the list, number n is therefore
// exactly position n of the stored list. A number never designates a message
// other than the one first given that number, so DELE n marks the message
// the client listed as n.
//
// The numbers know records only, not their marks: the caller gives them the
// records of one listing (store::Mailbox::list) and reads the marks from the
// same listing.
//
// Thread safety: none; the object belongs to one session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/email.h"

namespace pw::pop3 {

class MessageNumbers {
 public:
  // Numbers every record of `stored` (marked ones included) from 1, dropping
  // any earlier numbering.
  void bind(const store::EmailList& stored);

  // Brings the numbers up to date with `stored` (see above). Cheap when the
  // list is unchanged or only grew: one pointer comparison per record.
  void sync(const store::EmailList& stored);

  // How many numbers have been given (the highest number).
  std::size_t size() const { return entries_.size(); }

  // The record number n designates, or null when n is out of range or the
  // message is gone.
  store::EmailPtr record(int64_t n) const;

  struct Numbered {
    uint64_t number;
    store::EmailPtr email;
  };
  // Every number whose message is present, with its record, in number order.
  std::vector<Numbered> present() const;

 private:
  struct Entry {
    store::EmailPtr email;  // the record now in the list; null once it is gone
    std::string id;         // its ID, to find it again after a reload
  };

  void append(const store::EmailPtr& email);
  void resync(const store::EmailList& stored);

  std::vector<Entry> entries_;
  std::vector<const store::Email*> seen_;  // the stored list as of the last sync
  bool anyGone_ = false;                   // some number's message is gone
};

}  // namespace pw::pop3
