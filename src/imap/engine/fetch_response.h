// One untagged FETCH response, written as a stream: the record's small items
// are formatted into the output buffer and each section content follows as a
// literal straight from the backend's buffer (never copied twice).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "imap/engine/message_data.h"
#include "imap/engine/output.h"
#include "imap/protocol/command.h"

namespace pw::imap {

// Writes "* <seq> FETCH (<item> <value> ...)\r\n" with one entry per item, in
// the order of `items`. A partial <origin.count> is cut from the section
// content here. An item without a value gets a neutral one (NIL for a
// section, an empty flag list, size 0, ...). The record's uid answers UID.
Status writeFetchResponse(Output& out, uint32_t seq, const MessageRecord& record, const std::vector<FetchItem>& items);

// The bytes of `content` that the partial range selects (all without one).
std::string_view applyPartial(std::string_view content, const std::optional<Partial>& partial);

}  // namespace pw::imap
