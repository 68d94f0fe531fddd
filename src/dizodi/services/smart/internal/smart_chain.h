#pragma once
// Steps run one after the other: each starts once the previous one called its
// `next`. Every next step is posted to the library queue, so a step that
// completes at once (a request that cannot be built, a lookup that fails)
// never nests the rest of the chain in its own call. Once `stopped` says so,
// no further step starts and `done` runs.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dizodi/platform/scheduler.h"

namespace dizodi::smart {

using ChainStep = std::function<void(std::function<void()> next)>;

inline void runInTurn(std::shared_ptr<dizodi::platform::Scheduler> queue, std::vector<ChainStep> steps,
                      std::function<void()> done, std::function<bool()> stopped = {}) {
  struct Chain {
    std::shared_ptr<dizodi::platform::Scheduler> queue;
    std::vector<ChainStep> steps;
    std::function<void()> done;
    std::function<bool()> stopped;
    std::size_t at = 0;

    static void run(const std::shared_ptr<Chain>& chain) {
      if (chain->at == chain->steps.size() || (chain->stopped && chain->stopped())) {
        if (chain->done) chain->done();
        return;
      }
      auto& step = chain->steps[chain->at++];
      step([chain] { chain->queue->post([chain] { run(chain); }); });
    }
  };
  auto chain = std::make_shared<Chain>(Chain{std::move(queue), std::move(steps), std::move(done), std::move(stopped)});
  Chain::run(chain);
}

}  // namespace dizodi::smart
