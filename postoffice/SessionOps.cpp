// Operations of the service lifecycle and of sessions: starting and stopping
// the engine, its capabilities, signing on and off, and opening a session's
// mailbox and address books.
#include <cstring>
#include <string>
#include <string_view>

#include "postoffice/PostOfficeService.h"
#include "postoffice/TextBuffers.h"
#include "postoffice/engine/Session.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

// Two levels are needed because # does not expand its operand: the outer macro first turns
// POSTRIX_VERSION_MAJOR into its number, and the inner one quotes that. With one level the text
// would hold the macro's name.
#define POSTRIX_STRINGIFY2(x) #x
#define POSTRIX_STRINGIFY(x) POSTRIX_STRINGIFY2(x)

// Version 4.2 gives 4 * 100 + 2 = 402. Numbers compare in version order only while the minor part
// stays below 100.
constexpr uint32_t kVersionNumber = POSTRIX_VERSION_MAJOR * 100 + POSTRIX_VERSION_MINOR;
constexpr const char kCapabilityName[] = "Postrix " POSTRIX_STRINGIFY(
    POSTRIX_VERSION_MAJOR) "." POSTRIX_STRINGIFY(POSTRIX_VERSION_MINOR);
// sizeof counts the terminating NUL, so 15 characters remain: 8 for "Postrix " with its space and
// at most 7 for the version, as in "10.1234".
static_assert(sizeof kCapabilityName <= 16, "capability 72 is a text of at most 16 bytes");

}  // namespace

StatusCode PostOfficeService::Initialize() {
  // Initialize is the one operation that runs before the service is started.
  if (!engine::initialize()) return kInsufficientMemory;
  // Counted only after the engine has started, so a failed Initialize needs no Terminate.
  ++initCount_;
  return kSuccess;
}

StatusCode PostOfficeService::Terminate() {
  return run([&] {
    // Handles outlive all but the last Terminate: after two Initialize calls the first Terminate
    // brings the count to 1 and keeps them, the second brings it to 0 and drops them.
    if (--initCount_ == 0) handles_.clear();
    return kSuccess;
  });
}

StatusCode PostOfficeService::QueryCapability(uint32_t selector, uint32_t size, void* buffer) {
  return run([&] {
    // The selector is judged before the buffer, so an unknown selector with a null buffer answers
    // kInvalidSelector.
    if (selector != kCapabilityVersion && selector != kCapabilityText) return kInvalidSelector;
    if (!buffer) return kBadParam;
    if (selector == kCapabilityVersion) {
      if (size < sizeof kVersionNumber) return kBufferTooSmall;
      // memcpy puts no alignment demand on the caller's buffer, as a store through a uint32_t
      // pointer would.
      std::memcpy(buffer, &kVersionNumber, sizeof kVersionNumber);
      return kSuccess;
    }
    // copyText writes nothing at capacity 0, so that size is refused here. A short but nonzero
    // buffer succeeds with a cut text: size 1 receives just the NUL.
    if (size == 0) return kBufferTooSmall;
    copyText(static_cast<char*>(buffer), size, kCapabilityName);
    return kSuccess;
  });
}

StatusCode PostOfficeService::OpenSession(const char* path, const char* name, const char* password,
                                          uint32_t /*mode*/, uint32_t /*flags*/, Handle* session) {
  return run([&] {
    if (!path || !name || !password || !session) return kBadParam;
    auto postOffice = connect(path);
    // This session serves to check the name and password and to learn the user id; SessionObject
    // builds its own from that id. If signOn throws, no handle is added and *session keeps its old
    // value.
    engine::Session signedOn = engine::Session::signOn(*postOffice, name, password);
    *session =
        handles_.add(std::make_unique<SessionObject>(std::move(postOffice), signedOn.userId()));
    return kSuccess;
  });
}

StatusCode PostOfficeService::CloseSession(Handle session) {
  return run([&] {
    // The result is dropped: the typed lookup stands before close so that a handle it rejects is
    // not closed. signedOn is not used, so its check that the user still exists does not stand in
    // the way of closing.
    handles_.get<SessionObject>(session);
    handles_.close(session);
    return kSuccess;
  });
}

StatusCode PostOfficeService::GetSessionEntity(Handle session, EntityRecord* entity) {
  return run([&] {
    SessionObject& signedOnSession = signedOn(session);
    if (!entity) return kBadParam;
    // The name is fetched before the record is touched, so a throw leaves the caller's record as
    // it was.
    std::string name = signedOnSession.session().userName();
    std::memset(entity, 0, sizeof *entity);
    copyText(entity->name, sizeof entity->name, name);
    return kSuccess;
  });
}

StatusCode PostOfficeService::GetSessionAttributes(Handle session, uint32_t count,
                                                   AttributeDescriptor* descriptors) {
  return run([&] {
    SessionObject& signedOnSession = signedOn(session);
    // A count of 0 with null descriptors is valid and writes nothing.
    if (count > 0 && !descriptors) return kBadParam;
    // Check every descriptor before writing any, so a failure writes nothing.
    std::string administrator;
    for (uint32_t i = 0; i < count; ++i) {
      const AttributeDescriptor& descriptor = descriptors[i];
      if (descriptor.selector != kSessionAdministrator) return kInvalidSelector;
      if (!descriptor.address) return kBadParam;
      if (administrator.empty()) {
        administrator = signedOnSession.postOffice().administrator();
      }
      // Equality is refused too, because the NUL needs a byte: a name of 5 bytes needs a size of
      // at least 6.
      if (descriptor.size <= administrator.size()) return kBufferTooSmall;
    }
    for (uint32_t i = 0; i < count; ++i) {
      copyText(static_cast<char*>(descriptors[i].address), descriptors[i].size, administrator);
    }
    return kSuccess;
  });
}

StatusCode PostOfficeService::OpenMessageContainer(Handle session, const char* name,
                                                   Handle* container) {
  return run([&] {
    SessionObject& signedOnSession = signedOn(session);
    if (!container) return kBadParam;
    // A session has one container, its user's mailbox, opened without a name.
    if (name) return kNameNotFound;
    *container =
        handles_.add(std::make_unique<ContainerObject>(session, signedOnSession.session()));
    return kSuccess;
  });
}

StatusCode PostOfficeService::CloseMessageContainer(Handle container) {
  return run([&] {
    handles_.get<ContainerObject>(container);
    handles_.close(container);
    return kSuccess;
  });
}

StatusCode PostOfficeService::OpenAddressBook(Handle session, const char* name, Handle* book) {
  return run([&] {
    SessionObject& signedOnSession = signedOn(session);
    // A null name is an error here, whereas OpenMessageContainer accepts nothing else; the
    // directory is asked for with an empty text.
    if (!name || !book) return kBadParam;
    AddressBookKind kind;
    // The comparisons are exact, so "po_public" falls through to kNameNotFound.
    if (std::strcmp(name, "") == 0) {
      kind = AddressBookKind::kDirectory;
    } else if (std::strcmp(name, "PO_PUBLIC") == 0) {
      kind = AddressBookKind::kPublicLists;
    } else if (std::strcmp(name, "PO_PRIVATE") == 0) {
      kind = AddressBookKind::kPrivateLists;
    } else {
      return kNameNotFound;
    }
    *book =
        handles_.add(std::make_unique<AddressBookObject>(session, kind, signedOnSession.entryId()));
    return kSuccess;
  });
}

StatusCode PostOfficeService::CloseAddressBook(Handle book) {
  return run([&] {
    handles_.get<AddressBookObject>(book);
    handles_.close(book);
    return kSuccess;
  });
}

}  // namespace postrix
