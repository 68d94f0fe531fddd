// Frame codec throughput: parsing a state report into element states, and
// building a control frame. Besides time, each benchmark reports the heap
// allocations one frame costs ("allocs/frame").
#include <algorithm>
#include <benchmark/benchmark.h>
#include <span>
#include <vector>

#include "dizodi/frames/command_values.h"
#include "dizodi/frames/device_element_state.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"

#include "support/heap_counter.h"

namespace {

// NOTIFY_MSG / State / STATE_DEVICE report from a hub: three elements of one
// device, each with two attributes.
const std::vector<std::uint8_t> kStateReport = {
    0x0D, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x11, 0x04, 0x65, 0x53, 0xF1, 0x00,  // header
    0x41, 0x04, 0x00, 0x2A, 0x00, 0x01,                                                        // element 1
    0x80, 0x04, 0x00, 0x01, 0x00, 0x01,                                                        //  on
    0x80, 0x06, 0x00, 0x1E, 0x01, 0xF4, 0x0F, 0xA0,                                            //  b 500, k 4000
    0x41, 0x04, 0x00, 0x2A, 0x00, 0x02,                                                        // element 2
    0x80, 0x04, 0x00, 0x01, 0x00, 0x00,                                                        //  off
    0x80, 0x04, 0x00, 0x1C, 0x00, 0x64,                                                        //  brightness 100
    0x41, 0x04, 0x00, 0x2A, 0x00, 0x03,                                                        // element 3
    0x80, 0x04, 0x00, 0x33, 0x00, 0x01,                                                        //  door open
    0x80, 0x06, 0x00, 0x32, 0x00, 0xFA, 0x00, 0x41,                                            //  25.0 degrees, 65 %
};

// Groups a flat block list by element: each BLOCK_EID_ELM block opens a group that runs to the
// next one or to the end. The state report above has nine blocks, with element blocks at indexes
// 0, 3 and 6, so three states come out, each given two attribute blocks.
std::vector<KVXDeviceElementState> elementStates(const std::vector<KVXBlockData>& blocks) {
  std::vector<KVXDeviceElementState> states;
  const std::span<const KVXBlockData> all(blocks);
  // Counting the elements first lets the vector allocate once; growing it step by step would add
  // allocations to the figure reported per frame.
  states.reserve(static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [](const KVXBlockData& b) { return b.type == KVXBlockDataType::BLOCK_EID_ELM; })));
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Skips blocks ahead of the first element, and also the attribute blocks the inner loop has
    // already passed, because i advances by one only.
    if (all[i].type != KVXBlockDataType::BLOCK_EID_ELM) continue;
    std::size_t end = i + 1;
    while (end < all.size() && all[end].type != KVXBlockDataType::BLOCK_EID_ELM) ++end;
    // For element 2, i is 3 and end is 6, so the span starts at 4 and holds 2 blocks. An element
    // without attributes gets an empty span, even as the last block.
    states.emplace_back(all[i], all.subspan(i + 1, end - i - 1));
  }
  return states;
}

// Call it after the timing loop, with a count read just before that loop: the difference is
// divided by the iterations run.
void reportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs/frame"] = benchmark::Counter(
      static_cast<double>(dizodi::bench::heapStats().allocations - before) / static_cast<double>(state.iterations()));
  // One iteration handles one frame, so the items per second are frames per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseHeaderAndBlocks(benchmark::State& state) {
  const std::size_t before = dizodi::bench::heapStats().allocations;
  for (auto _ : state) {
    KVXIotMessage message(kStateReport);
    benchmark::DoNotOptimize(message);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_ParseHeaderAndBlocks);

void BM_ParseStateReport(benchmark::State& state) {
  const std::size_t before = dizodi::bench::heapStats().allocations;
  for (auto _ : state) {
    const KVXIotMessage message(kStateReport);
    // The spans made in this call point into the message's own blocks, so the message must stay
    // alive while it runs.
    auto states = elementStates(*message.blockDatas);
    benchmark::DoNotOptimize(states);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_ParseStateReport);

// A control command: header, the target element block, then the value's block.
class ControlFrame : public KVXMsgBytes {
 public:
  // The writes follow the frame's layout, so their order matters: header, target block, then the
  // value's block bytes.
  explicit ControlFrame(const KVXCmdValue& value) {
    const std::uint8_t target[] = {0x00, 0x2A, 0x00, 0x01};
    writeHeader(KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::State, 0x04);
    writeBlock(KVXBlockDataType::BLOCK_EID_ELM, target);
    writeRaw(value.blockData);
  }
};

void BM_BuildControlFrame(benchmark::State& state) {
  dizodi::setSenderIdSource([] { return std::optional<std::string>("6553f100"); });
  const auto value = KVXValueBrightnessKelvin::make(500, 4000);
  // Read after the sender id source and the value are set up, which keeps their allocations out of
  // the result.
  const std::size_t before = dizodi::bench::heapStats().allocations;
  for (auto _ : state) {
    ControlFrame frame(*value);
    benchmark::DoNotOptimize(frame.payloadData.data());
  }
  reportAllocations(state, before);
  dizodi::setSenderIdSource({});
}
BENCHMARK(BM_BuildControlFrame);

void BM_BuildControlFrameWithValue(benchmark::State& state) {
  dizodi::setSenderIdSource([] { return std::optional<std::string>("6553f100"); });
  const std::size_t before = dizodi::bench::heapStats().allocations;
  for (auto _ : state) {
    // Made anew for each frame, so the gap to the benchmark above is the cost of making the value.
    const auto value = KVXValueBrightnessKelvin::make(500, 4000);
    ControlFrame frame(*value);
    benchmark::DoNotOptimize(frame.payloadData.data());
  }
  reportAllocations(state, before);
  dizodi::setSenderIdSource({});
}
BENCHMARK(BM_BuildControlFrameWithValue);

}  // namespace

BENCHMARK_MAIN();
