// DeliveryQueue: the group commit of a server's deliveries into one post
// office. The LMTP server's workers spool and parse each message on their
// own threads and connections, then hand it here; one thread with a
// connection of its own stores every message waiting, each to the local
// users its recipients reach, in one write transaction, so that one commit
// (one sync) serves all the connections that delivered in the meantime.
// A post office takes one writer at a time: without this, connections wait
// in turn for each other's syncs.
//
// Each recipient is still answered only after the commit that holds its
// message has returned. A group that fails is stored again one message at
// a time, so a failure answers only the message at fault.
//
// One queue per post office in the process; submit() from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "postoffice/engine/TakeIn.h"
#include "smtp/Server.h"
#include "smtp/server/Delivery.h"

namespace postrix::smtp {

class DeliveryQueue {
 public:
  // One message to store, with its copies (Delivery.h).
  struct Request {
    Routed routed;
    std::function<void(const std::string&)> log;  // called on the queue's thread
    // Called on the queue's thread with one verdict per recipient, each
    // kOk only once the message is durably in that recipient's mailboxes.
    std::function<void(std::vector<Verdict>)> done;
  };

  // Opens the queue's own connection to postOffice (on its thread) and
  // starts it. Throws engine::EngineError when the post office cannot be
  // opened.
  explicit DeliveryQueue(const std::string& postOffice);
  // Stores what is queued, answers it, and stops.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void submit(Request request);

  // The most messages one transaction stores.
  static constexpr size_t kMaxGroup = 64;

 private:
  void run();
  void storeGroup(std::vector<Request>& group);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> waiting_;
  bool stopping_ = false;
  std::unique_ptr<engine::PostOffice> postOffice_;
  std::thread thread_;
};

}  // namespace postrix::smtp
