// The group commit of the LMTP server's deliveries.
#include "smtp/server/DeliveryQueue.h"

#include <ctime>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "postoffice/engine/Engine.h"
#include "smtp/server/Delivery.h"

namespace postrix::smtp {

DeliveryQueue::DeliveryQueue(const std::string& postOffice) {
  std::promise<void> opened;
  std::future<void> ready = opened.get_future();
  thread_ = std::thread([this, postOffice, &opened] {
    try {
      postOffice_ = engine::PostOffice::open(postOffice);
    } catch (...) {
      opened.set_exception(std::current_exception());
      return;
    }
    opened.set_value();
    run();
  });
  try {
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

DeliveryQueue::~DeliveryQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DeliveryQueue::submit(Request request) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(request));
  }
  wake_.notify_one();
}

void DeliveryQueue::run() {
  std::vector<Request> group;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) break;  // stopping, and nothing is left
      // Whatever came while the last group was being synced goes together.
      while (!waiting_.empty() && group.size() < kMaxGroup) {
        group.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    storeGroup(group);
    group.clear();
  }
  postOffice_.reset();
}

void DeliveryQueue::storeGroup(std::vector<Request>& group) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::vector<Verdict>> verdicts(group.size());
  std::vector<engine::TakenInDelivery> deliveries;
  std::vector<size_t> requestOf;  // the request of each delivery
  std::vector<uint64_t> sizes;    // the size of each delivery's message
  for (size_t r = 0; r < group.size(); ++r) {
    Request& request = group[r];
    try {
      std::vector<int64_t> owners = reachedUsers(*postOffice_, request.recipients, verdicts[r]);
      if (owners.empty()) {
        request.log(request.traceId + " stored size=" + std::to_string(request.message.size()) +
                    " mailboxes=0");
        continue;
      }
      sizes.push_back(request.message.size());
      deliveries.push_back({std::move(request.message), std::move(owners), now});
      requestOf.push_back(r);
    } catch (const engine::EngineError& e) {
      request.log(request.traceId + " storing failed: " + e.what());
      verdicts[r].assign(request.recipients.size(), verdictFor(e));
    }
  }

  // The delivery at i failed with error: its recipients reached are refused.
  const auto fail = [&](size_t i, const engine::EngineError& error) {
    Request& request = group[requestOf[i]];
    request.log(request.traceId + " storing failed: " + error.what());
    for (Verdict& each : verdicts[requestOf[i]]) {
      if (each == Verdict::kOk) each = verdictFor(error);
    }
  };
  std::vector<bool> stored(deliveries.size(), false);
  if (!deliveries.empty()) {
    try {
      engine::deliverTakenInTogether(*postOffice_, deliveries);
      stored.assign(deliveries.size(), true);
    } catch (const engine::EngineError& error) {
      if (deliveries.size() == 1) {
        fail(0, error);
      } else {
        // One at a time, so that only the message at fault fails.
        for (size_t i = 0; i < deliveries.size(); ++i) {
          try {
            engine::deliverTakenIn(*postOffice_, std::move(deliveries[i].message),
                                   deliveries[i].owners, now);
            stored[i] = true;
          } catch (const engine::EngineError& each) {
            fail(i, each);
          }
        }
      }
    }
  }
  for (size_t i = 0; i < deliveries.size(); ++i) {
    if (!stored[i]) continue;
    Request& request = group[requestOf[i]];
    request.log(request.traceId + " stored size=" + std::to_string(sizes[i]) +
                " mailboxes=" + std::to_string(deliveries[i].owners.size()));
  }
  for (size_t r = 0; r < group.size(); ++r) {
    logRefused(group[r].log, group[r].traceId, group[r].recipients, verdicts[r]);
    group[r].done(std::move(verdicts[r]));
  }
}

}  // namespace postrix::smtp
