// The group commit of the LMTP server's deliveries.
#include "smtp/server/DeliveryQueue.h"

#include <ctime>
#include <exception>
#include <future>
#include <iterator>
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
  // The copies of every message, resolved on the queue's connection, and
  // the range of each request's among them.
  std::vector<engine::TakenInDelivery> deliveries;
  std::vector<std::pair<size_t, size_t>> range(group.size(), {0, 0});
  std::vector<bool> failed(group.size(), false);
  for (size_t r = 0; r < group.size(); ++r) {
    Request& request = group[r];
    try {
      std::vector<engine::TakenInDelivery> own = request.routed.route(*postOffice_, request.log);
      range[r] = {deliveries.size(), deliveries.size() + own.size()};
      for (engine::TakenInDelivery& each : own) deliveries.push_back(std::move(each));
    } catch (const engine::EngineError& e) {
      request.routed.fail(e, request.log);
      failed[r] = true;
    }
  }
  if (!deliveries.empty()) {
    try {
      engine::deliverEachTakenIn(*postOffice_, deliveries, now);
    } catch (const engine::EngineError& error) {
      // Nothing was stored and the messages are kept: one request at a
      // time, so that only the message at fault fails.
      for (size_t r = 0; r < group.size(); ++r) {
        if (failed[r] || range[r].first == range[r].second) continue;
        std::vector<engine::TakenInDelivery> own;
        for (size_t i = range[r].first; i < range[r].second; ++i) {
          own.push_back(std::move(deliveries[i]));
        }
        try {
          engine::deliverEachTakenIn(*postOffice_, own, now);
        } catch (const engine::EngineError& each) {
          group[r].routed.fail(each, group[r].log);
          failed[r] = true;
        }
        for (size_t i = range[r].first; i < range[r].second; ++i) {
          deliveries[i] = std::move(own[i - range[r].first]);
        }
      }
    }
  }
  for (size_t r = 0; r < group.size(); ++r) {
    Request& request = group[r];
    if (!failed[r]) {
      const std::vector<engine::TakenInDelivery> own(
          std::make_move_iterator(deliveries.begin() + static_cast<ptrdiff_t>(range[r].first)),
          std::make_move_iterator(deliveries.begin() + static_cast<ptrdiff_t>(range[r].second)));
      request.routed.settle(own, request.log);
    }
    request.done(std::move(request.routed.verdicts));
  }
}

}  // namespace postrix::smtp
