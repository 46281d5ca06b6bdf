// Outbound: the relay's reads and writes of the outbound queue.
#include "postoffice/engine/Outbound.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "message/Address.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/StandardForm.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

// The address a queued row goes to: its queued address without a type
// prefix such as "SMTP:"; empty when what remains is no local@domain.
std::string sendableAddress(std::string_view queued) {
  const size_t colon = queued.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::all_of(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    queued.remove_prefix(colon + 1);
  }
  return message::isValidAddress(queued) ? std::string(queued) : std::string();
}

void removeRows(store::Store& store, const std::vector<int64_t>& ids) {
  for (const int64_t id : ids) store.queue().remove(id);
}

bool isLocalUser(store::Store& store, int64_t entryId) {
  if (entryId == 0) return false;
  auto entry = store.directory().findById(entryId);
  return entry && entry->type == kEntryTypeLocalUser;
}

}  // namespace

std::vector<OutboundMessage> dueOutbound(PostOffice& postOffice, int64_t now) {
  store::Store& store = postOffice.store();
  return store.read([&] {
    std::vector<OutboundMessage> messages;
    std::map<int64_t, size_t> byContent;
    const std::string domain = mailDomainOrFallback(store);
    for (const QueuedMessage& row : store.queue().due(now)) {
      auto [at, fresh] = byContent.emplace(row.contentId, messages.size());
      if (fresh) {
        OutboundMessage& message = messages.emplace_back();
        const ContentHeader header = store.mail().header(row.contentId);
        message.contentId = row.contentId;
        message.senderId = header.senderId;
        message.senderName = header.sender;
        message.senderAddress = writtenAddress(store, {header.senderId, 0}, header.sender, domain);
        message.subject = header.subject;
        message.queuedAt = row.queuedAt;
        message.size = header.standardSize;
      }
      OutboundMessage& message = messages[at->second];
      message.queuedAt = std::min(message.queuedAt, row.queuedAt);
      message.recipients.push_back(
          OutboundRecipient{row.id, sendableAddress(row.address), row.address, row.attempts});
    }
    std::stable_sort(
        messages.begin(), messages.end(),
        [](const OutboundMessage& a, const OutboundMessage& b) { return a.queuedAt < b.queuedAt; });
    return messages;
  });
}

std::optional<int64_t> nextOutboundAttempt(PostOffice& postOffice) {
  store::Store& store = postOffice.store();
  return store.read([&] { return store.queue().nextAttempt(); });
}

void renderOutbound(PostOffice& postOffice, int64_t contentId, message::ByteSink& sink) {
  renderStandardForm(postOffice.store(), contentId, sink);
}

void outboundDelivered(PostOffice& postOffice, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  store::Store& store = postOffice.store();
  store::freeingSpace(store, [&] { store.write([&] { removeRows(store, ids); }); });
  store.sweepReleased();
}

void outboundDeferred(PostOffice& postOffice, const std::vector<int64_t>& ids, int64_t attemptAt,
                      int64_t nextAttemptAt, const std::string& error) {
  if (ids.empty()) return;
  store::Store& store = postOffice.store();
  store.write([&] {
    for (const int64_t id : ids) store.queue().defer(id, attemptAt, nextAttemptAt, error);
  });
}

bool outboundFailed(PostOffice& postOffice, const std::vector<int64_t>& ids, int64_t senderId,
                    SpooledMessage notice, int64_t now) {
  store::Store& store = postOffice.store();
  const bool local = store.read([&] { return isLocalUser(store, senderId); });
  bool delivered = false;
  if (local) {
    try {
      deliverTakenIn(postOffice, std::move(notice), {senderId}, now,
                     [&] { removeRows(store, ids); });
      delivered = true;
    } catch (const EngineError& error) {
      // The sender left the directory in between: the rows go without notice.
      if (error.code() != Errc::kUnknownUser) throw;
    }
  }
  if (!delivered) {
    store::freeingSpace(store, [&] { store.write([&] { removeRows(store, ids); }); });
  }
  store.sweepReleased();
  return delivered;
}

}  // namespace postrix::engine
