// The -queueinfo listing: one line per slot with its state, core, work
// server and dates.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "local/append_format.h"
#include "local/dates.h"
#include "local/log.h"
#include "local/queue.h"
#include "local/server_text.h"
#include "wire/dotted_quad.h"

namespace {

constexpr const char* kStateNames[] = {"EMPTY", "READY", "DONE", "ACTIVE", "FETCHING"};
// The state value indexes the table directly, so a new highest state without a name stops the
// build.
static_assert(std::size(kStateNames) == kSlotFetching + 1);

std::string StateName(uint32_t status) {
  if (status < std::size(kStateNames)) return kStateNames[status];
  // The longest text is "UNKNOWN:" plus ten digits and the NUL, 19 bytes.
  char unknown[24];
  std::snprintf(unknown, sizeof unknown, "UNKNOWN:%02u", status);
  return unknown;
}

}  // namespace

// Gathers the whole listing in one string and writes it with a single call at the end. A null
// queue prints nothing and still returns 0.
int QueuePrint(const WorkQueue* queue) {
  if (queue == nullptr) return 0;
  std::string text = "CURRENT QUEUE: \n";
  for (uint32_t i = 0; i < kQueueSlots; ++i) {
    const QueueEntry& slot = queue->slots[i];
    // A current slot 3 that is ready starts as "03 *READY", padded to nine characters after the
    // mark.
    AppendFormat(&text, "%02d %c%-9s", static_cast<int>(i), i == queue->current_index ? '*' : ' ',
           StateName(slot.status).c_str());
    if (slot.status == kSlotEmpty || slot.status == kSlotFetching) {
      text += "\n";
      continue;
    }
    // The core name is the server's text: read only within its field, NUL or
    // not, and made plain before it is printed.
    char name[sizeof slot.assignment.core_name + 1];
    // The extra byte in name leaves room for the NUL when the core name fills its field.
    ServerTextCopy(name, slot.assignment.core_name);
    AppendFormat(&text, " \"%10s\" (%x) %s:%u  ", name, slot.assignment.core_number,
                 FormatDottedQuad(slot.assignment.ws_ip).text, slot.assignment.ws_port);
    const v3Date got = DateOf(slot.download_time);
    // DateOf counts days from 0, hence the added 1.
    AppendFormat(&text, "%s %u %02u:%02u", MonthName(got.month), got.day + 1, got.hour, got.minute);
    if (slot.status == kSlotDone) {
      const v3Date done = DateOf(slot.finish_time);
      AppendFormat(&text, "->%s %u %02u:%02u:%02u\n", MonthName(done.month), done.day + 1, done.hour, done.minute,
             done.second);
    } else if ((slot.status == kSlotReady || slot.status == kSlotActive) && slot.has_deadline != 0) {
      // Reached only with has_deadline set; otherwise the line ends after the download time.
      const v3Date due = DateOf(slot.deadline);
      AppendFormat(&text, " | %s %u %02u:%02u\n", MonthName(due.month), due.day + 1, due.hour, due.minute);
    } else {
      text += "\n";
    }
  }
  if (LogLevel(3)) LogPrintf("Printing Queue Information\n");
  // Passed through "%s" because a percent sign in a core name would otherwise be taken as a
  // conversion.
  LogRawPrintf("%s", text.c_str());
  return 0;
}
