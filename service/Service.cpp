// The one place where the process's messaging service is chosen.
#include "postoffice/PostOfficeService.h"
#include "service/MessagingService.h"

namespace postrix {

namespace {
MessagingService* replacement = nullptr;
}  // namespace

MessagingService& messagingService() { return replacement ? *replacement : postOfficeEngine(); }

void setMessagingService(MessagingService* service) { replacement = service; }

}  // namespace postrix
