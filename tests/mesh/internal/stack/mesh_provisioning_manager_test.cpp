// The stack's provisioning manager over a PB-GATT bearer to the simulated
// device: the verdicts on its capabilities, a whole run that makes it a node,
// locate's Invite without Start, and every failure reported once with its
// own text.
#include <gtest/gtest.h>

#include "dizodi/mesh/internal/stack/gatt_bearer.h"
#include "dizodi/mesh/internal/stack/network_manager.h"
#include "dizodi/mesh/internal/stack/provisioning_manager.h"

#include "support/manual_scheduler.h"
#include "support/result_text.h"
#include "support/simulated_mesh_device.h"

namespace dizodi::mesh::stack {
namespace {

using dizodi::test::errorText;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using State = pmesh::ProvisioningState;

// Keeps each report in order together with its error text, so a test can check the last report as
// well as how often a state came up.
struct StateLog : pmesh::ProvisioningDelegate {
  std::vector<std::pair<State, std::optional<std::string>>> states;
  void provisioningStateChanged(State state, const std::optional<std::string>& error) override {
    states.emplace_back(state, error);
  }
  // Counts reports, not distinct states: a failure reported twice gives 2, which the tests below
  // rule out by asking for exactly 1.
  std::size_t count(State state) const {
    return static_cast<std::size_t>(
        std::count_if(states.begin(), states.end(), [state](const auto& s) { return s.first == state; }));
  }
};

// The device needs a range of two addresses, one for each element, and this decides which start
// addresses are valid near 0x7FFF.
CompositionData twoElements() {
  CompositionData c;
  c.elements = {{0x0000, {{0x0000, {}}}}, {0x0000, {{0x1000, {}}}}};
  return c;
}

class MeshProvisioningManagerTest : public ::testing::Test {
 protected:
  // Builds a whole chain of network, device, open bearer and manager, and replaces the members
  // each time it runs, so a test may call it again for a fresh run. The manager gets the log held
  // at that moment; a test that wants an empty one must replace `log` first.
  void SetUp() override {
    network = MeshNetworkManager::make(queue.get());
    network->createNetwork("Mesh Network", "MobileApp");
    // A new peripheral (and link) for every run of a table.
    device = dizodi::test::SimulatedMeshDevice::make(*bt.get(), "device-" + std::to_string(++devices), {0x42, 0x07},
                                                     twoElements());
    bearer = MeshGattBearer::make(queue.get(), device->peripheral(), MeshGattBearer::Kind::provisioning);
    bearer->open();
    // The queue is driven by hand, so queued work has to be run before the bearer is expected to
    // be open.
    queue->runReady();
    ASSERT_TRUE(bearer->isOpen());
    const auto unprovisioned = pmesh::UnprovisionedDevice::fromAdvertisement(device->unprovisionedAdvertisement());
    ASSERT_TRUE(unprovisioned);
    manager = network->provisioningManager(*unprovisioned, bearer);
    ASSERT_TRUE(manager);
    manager->setDelegate(log);
  }
  // Sends the Invite with 5 seconds of attention and runs the queue so that the capabilities can
  // arrive. A failed ASSERT in here leaves this helper and not the calling test.
  void identify() {
    ASSERT_TRUE(manager->identify(5).ok());
    queue->runReady();
  }

  dizodi::test::ScopedManualQueue queue;
  dizodi::test::SimulatedAdapter::Scoped bt;
  std::shared_ptr<MeshNetworkManager> network;
  std::shared_ptr<dizodi::test::SimulatedMeshDevice> device;
  std::shared_ptr<MeshGattBearer> bearer;
  std::shared_ptr<pmesh::ProvisioningManager> manager;
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
  int devices = 0;
};

TEST_F(MeshProvisioningManagerTest, VerdictsThenARunThatMakesTheDeviceANode) {
  // Before an Invite there are no capabilities to judge, so starting is refused because of the
  // state, not the address.
  EXPECT_EQ(errorText(manager->provisionWithoutOob()), std::optional<std::string>(kProvisioningInvalidState));
  EXPECT_FALSE(manager->isDeviceSupported());
  identify();
  ASSERT_EQ(manager->state(), State::capabilitiesReceived);
  EXPECT_EQ(manager->capabilities()->numberOfElements, 2);
  EXPECT_EQ(manager->isDeviceSupported(), true);
  // The provisioner holds 0x0001: the stack's choice is the next free range.
  EXPECT_EQ(manager->unicastAddress(), 2);
  EXPECT_EQ(manager->isUnicastAddressValid(), true);
  struct Case {
    pmesh::Address address;
    bool valid;
  };
  // With two elements 0x7FFE covers 0x7FFE and 0x7FFF, the last unicast address, while 0x7FFF
  // would run on to 0x8000. 0x0001 belongs to the provisioner and 0x0000 is the unassigned
  // address.
  for (const auto& c : {Case{0x0001, false}, Case{0x7FFE, true}, Case{0x7FFF, false}, Case{0x0000, false}}) {
    manager->setUnicastAddress(c.address);
    EXPECT_EQ(manager->isUnicastAddressValid(), c.valid) << c.address;
  }
  // The table leaves 0x0000 set, so this refusal is about the address. It does not end the run: a
  // valid address is enough to start afterwards.
  EXPECT_EQ(errorText(manager->provisionWithoutOob()), std::optional<std::string>(kProvisioningInvalidAddress));
  manager->setUnicastAddress(0x0B0C);

  ASSERT_TRUE(manager->provisionWithoutOob().ok());
  queue->runReady();
  EXPECT_EQ(log->states.back(), std::make_pair(State::complete, std::optional<std::string>()));
  EXPECT_EQ(device->address(), 0x0B0C);
  const auto node = network->node(std::array<std::uint8_t, 16>{0x42, 0x07});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->unicastAddress, 0x0B0C);
  // The node takes 0x0B0C and 0x0B0D, so the range check at the end asks about its second address.
  EXPECT_EQ(node->elementCount, 2);
  // Mesh provisioning never sends the device key; both sides derive it, so equal keys show that
  // they agree on the shared secret.
  EXPECT_EQ(node->deviceKey, device->deviceKey());
  // The range is taken now.
  EXPECT_FALSE(network->isUnicastRangeFree(0x0B0D, 1));
}

TEST_F(MeshProvisioningManagerTest, IdentifyAloneIsInviteAndCapabilitiesWithoutStart) {
  identify();
  EXPECT_EQ(manager->state(), State::capabilitiesReceived);
  // Type 0x00 is the Invite and 0x05 its attention time. The 30 seconds that follow show that no
  // Start is sent later by itself.
  EXPECT_EQ(device->provisioningPdus, (std::vector<dizodi::Bytes>{{0x00, 0x05}}));
  queue->advance(30s);
  EXPECT_EQ(device->provisioningPdus.size(), 1u);
}

TEST_F(MeshProvisioningManagerTest, EachFailureEndsTheRunOnceWithItsOwnText) {
  using Device = dizodi::test::SimulatedMeshDevice;
  struct Case {
    // Applied after SetUp and before the Invite, so the device misbehaves from the first PDU of
    // the run.
    std::function<void(Device&)> knob;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](Device& d) { d.wrongConfirmation = true; }, "Provisioning failed: confirmation mismatch"},
      {[](Device& d) { d.reflectConfirmation = true; }, "Provisioning failed: device confirmation equals ours"},
      {[](Device& d) { d.reflectPublicKey = true; }, "Provisioning failed: device public key equals ours"},
      {[](Device& d) { d.invalidPublicKey = true; }, "Provisioning failed: invalid device public key"},
      {[](Device& d) {
         d.provisioningFailure = Device::ProvisioningFailure{prov::PduType::data, prov::FailureCode::decryptionFailed};
       },
       "Provisioning failed: the device reported an error (decryption failed)"},
  };
  for (const auto& c : cases) {
    // Must come before SetUp, which hands this log to the new manager; otherwise the counts would
    // include the failures of earlier cases.
    log = std::make_shared<StateLog>();
    SetUp();
    c.knob(*device);
    identify();
    ASSERT_TRUE(manager->provisionWithoutOob().ok());
    queue->runReady();
    // As long as the run's time-out, so a timer left running after the failure would show up as a
    // second report.
    queue->advance(60s);
    EXPECT_EQ(log->count(State::failed), 1u) << c.error;
    EXPECT_EQ(log->states.back(), std::make_pair(State::failed, std::optional<std::string>(c.error)));
    EXPECT_FALSE(network->node(std::array<std::uint8_t, 16>{0x42, 0x07}));
    // The bearer closed with the run.
    EXPECT_FALSE(bearer->isOpen());
  }
  // Reopened, the next Invite starts a new run.
  bearer->open();
  queue->runReady();
  identify();
  EXPECT_EQ(manager->state(), State::capabilitiesReceived);
}

TEST_F(MeshProvisioningManagerTest, ASilentDeviceFailsTheRunAtSixtySeconds) {
  identify();
  ASSERT_TRUE(manager->provisionWithoutOob().ok());
  // The device never sees its public key answered: drop everything it says.
  device->peripheral()->onWrite = nullptr;
  queue->runReady();
  // The clock has not moved since the Invite, so 59 seconds is just short of the limit and one
  // more reaches it.
  queue->advance(59s);
  EXPECT_EQ(log->count(State::failed), 0u);
  queue->advance(1s);
  EXPECT_EQ(log->count(State::failed), 1u);
  EXPECT_EQ(log->states.back().second, std::optional<std::string>("Provisioning failed: time-out"));
}

}  // namespace
}  // namespace dizodi::mesh::stack
