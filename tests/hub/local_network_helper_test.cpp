// Sending single frames to simulated hubs over loopback TCP, found through
// the in-process DNS-SD browser.
#include "dizodi/hub/local_network_helper.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/tcp/tcp.h"
#include "dizodi/rest/api_client.h"

#include "support/in_process_dnssd.h"
#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/simulated_hub.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dizodi::test::SimulatedHub;

const Bytes kLocalFrame{0x0A, 0x04, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x03, 0x04, 0x0a, 0x0b, 0x0c, 0x0d};
const std::string kLocation = "loc-1";

class LocalNetworkHelperTest : public ::testing::Test {
 protected:
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::ScopedInProcessDnssd dnssd;
  dizodi::test::LogCapture log;
  // The listener is not started: sending needs none, and 9490 may be taken.
  std::shared_ptr<KVXLocalNetworkHelper> helper = KVXLocalNetworkHelper::make();
  SimulatedHub hub{SimulatedHub::Identity{"", "", "", "hub0000000001"}};

  // Sends and collects every report.
  std::shared_ptr<std::vector<bool>> send(const Bytes& frame, std::vector<std::string> targets,
                                          const std::string& service = kLocation) {
    auto reports = std::make_shared<std::vector<bool>>();
    helper->send(frame, targets, service, [reports](bool ok) { reports->push_back(ok); });
    return reports;
  }
};

TEST_F(LocalNetworkHelperTest, ReadsTheHubsAnswer) {
  hub.serveLocalNetwork(*dnssd, kLocation);
  struct Case {
    const char* name;
    Bytes answer;
    bool ok;
  };
  const Case cases[] = {
      {"00 01", {0x00, 0x01}, true},        {"00 01 and more", {0x00, 0x01, 0x7f}, true},
      {"one byte 01", {0x01}, true},        {"00 00", {0x00, 0x00}, false},
      {"01 00", {0x01, 0x00}, false},       {"00 02", {0x00, 0x02}, false},
      {"closed without answer", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setLocalAnswer(c.answer);
    auto before = hub.localFrames().size();
    Bytes frame = kLocalFrame;
    auto reports = send(frame, {"hub0000000001"});
    ASSERT_TRUE(queue->runUntil([&] { return !reports->empty(); }));
    EXPECT_EQ(*reports, std::vector<bool>{c.ok});
    ASSERT_EQ(hub.localFrames().size(), before + 1);
    // The copy sent carries the listener port 9490 in bytes 5 and 6; the
    // caller's frame is unchanged.
    Bytes expected = kLocalFrame;
    expected[5] = 0x25;
    expected[6] = 0x12;
    EXPECT_EQ(hub.localFrames().back(), expected);
    EXPECT_EQ(frame, kLocalFrame);
    EXPECT_EQ(helper->pendingExchanges(), 0u);
    EXPECT_EQ(queue->pendingTimers(), 0u);  // the deadline went with the exchange
  }
  EXPECT_TRUE(log.contains("---------loc ctl"));
}

TEST_F(LocalNetworkHelperTest, SendsOnlyToServicesNamingATarget) {
  hub.serveLocalNetwork(*dnssd, kLocation);
  hub.setLocalAnswer(Bytes{0x00, 0x01});
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    bool sent;
  };
  const Case cases[] = {
      {"whole element of the service name", {"other", "hub0000000001"}, true},
      // The service is "Hub-hub0000000001": a part of an element names no hub.
      {"substring of an element", {"0000000001"}, false},
      {"longer than the element", {"hub00000000012"}, false},
      {"prefix of the element", {"hub000000000"}, false},
      {"whole name", {"Hub-hub0000000001"}, true},
      {"first element", {"Hub"}, true},
      {"no target in the name", {"hub0000000002"}, false},
      {"no targets", {}, false},
      {"only empty targets", {"", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = hub.localFrames().size();
    auto reports = send(kLocalFrame, c.targets);
    if (c.sent) {
      ASSERT_TRUE(queue->runUntil([&] { return !reports->empty(); }));
      EXPECT_EQ(*reports, std::vector<bool>{true});
    } else {
      // Nothing is sent: a frame to the hub sent after it is answered, and
      // the hub has seen that one alone.
      auto marker = send(kLocalFrame, {"hub0000000001"});
      ASSERT_TRUE(queue->runUntil([&] { return !marker->empty(); }));
      EXPECT_EQ(*marker, std::vector<bool>{true});
      EXPECT_TRUE(reports->empty());
      EXPECT_EQ(hub.localFrames().size(), before + 1);
      before += 1;
      queue->advance(std::chrono::milliseconds(299));
      EXPECT_TRUE(reports->empty());
      queue->advance(std::chrono::milliseconds(1));
      EXPECT_EQ(*reports, std::vector<bool>{false});
    }
    EXPECT_EQ(hub.localFrames().size(), before + (c.sent ? 1 : 0));
  }
  EXPECT_EQ(dnssd->browsedTypes().front(), "_loc-1._tcp");
}

// However many services name the target, one exchange opens a few
// connections at most.
TEST_F(LocalNetworkHelperTest, ConnectsToAFewMatchingServicesAtMost) {
  // Takes every frame and answers only the marker, a frame of its own.
  Bytes markerFrame = kLocalFrame;
  markerFrame.back() = 0x0e;
  hub.setLocalAnswers([&](const Bytes& frame) -> std::optional<Bytes> {
    if (frame.back() == markerFrame.back()) return Bytes{0x00, 0x01};
    return std::nullopt;
  });
  hub.serveLocalNetwork(*dnssd, kLocation);
  dizodi::platform::DnssdService service = dnssd->services().front();
  const std::size_t most = KVXLocalNetworkHelper::kMaxServicesPerExchange;
  for (std::size_t i = 0; i < most + 8; ++i) {
    service.name = "Hub-hub0000000001 (" + std::to_string(i) + ")";
    dnssd->announce(service);
  }
  service.name = "Hub-hub0000000009";
  dnssd->announce(service);
  auto reports = send(kLocalFrame, {"hub0000000001"});
  // The marker goes after every frame of the exchange; once it is answered,
  // a frame past the cap would have come.
  auto marker = send(markerFrame, {"hub0000000009"});
  ASSERT_TRUE(queue->runUntil([&] { return !marker->empty(); }));
  EXPECT_EQ(*marker, std::vector<bool>{true});
  const auto frames = hub.localFrames();
  EXPECT_EQ(frames.size(), most + 1);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Bytes& f) { return f.back() == kLocalFrame.back(); }),
            static_cast<std::ptrdiff_t>(most));
  queue->advance(KVXLocalNetworkHelper::kDeadline);
  EXPECT_EQ(*reports, std::vector<bool>{false});
}

TEST_F(LocalNetworkHelperTest, ReportsEachExchangeOnceAndKeepsExchangesApart) {
  SimulatedHub silent{SimulatedHub::Identity{"", "", "", "hub0000000002"}};
  hub.serveLocalNetwork(*dnssd, kLocation);
  hub.setLocalAnswer(Bytes{0x00, 0x01});
  silent.serveLocalNetwork(*dnssd, "loc-2");
  silent.setLocalAnswer(std::nullopt);  // takes the frame, never answers

  auto quiet = send(kLocalFrame, {"hub0000000002"}, "loc-2");
  auto answered = send(kLocalFrame, {"hub0000000001"});
  ASSERT_TRUE(queue->runUntil([&] { return !answered->empty(); }));
  // The silent hub's frame arrives without any queue activity: poll.
  for (int i = 0; i < 500 && silent.localFrames().empty(); ++i) {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(10));
  }
  ASSERT_EQ(silent.localFrames().size(), 1u);
  EXPECT_EQ(*answered, std::vector<bool>{true});
  EXPECT_TRUE(quiet->empty());

  // Only the silent exchange is left to time out; the answered one stays true.
  queue->advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(quiet->empty());
  queue->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(*quiet, std::vector<bool>{false});
  queue->advance(std::chrono::seconds(5));
  queue->runReady();
  EXPECT_EQ(*answered, std::vector<bool>{true});
  EXPECT_EQ(*quiet, std::vector<bool>{false});
  EXPECT_EQ(helper->pendingExchanges(), 0u);
}

// A home's browse serves its next exchanges with the services it has resolved,
// as long as they are announced: no new browse, and a withdrawn service is
// not sent to.
TEST_F(LocalNetworkHelperTest, KeepsAHomesBrowseForItsNextExchanges) {
  hub.serveLocalNetwork(*dnssd, kLocation);
  for (int i = 0; i < 3; ++i) {
    auto reports = send(kLocalFrame, {"hub0000000001"});
    ASSERT_TRUE(queue->runUntil([&] { return !reports->empty(); }));
    EXPECT_EQ(*reports, std::vector<bool>{true});
  }
  EXPECT_EQ(dnssd->browsedTypes().size(), 1u);
  EXPECT_EQ(hub.localFrames().size(), 3u);

  // The hub goes; another that names the same target comes while the next
  // exchange runs. The exchange goes to the newcomer alone.
  dnssd->withdraw("Hub-hub0000000001", "_" + kLocation + "._tcp");
  queue->runReady();
  auto reports = send(kLocalFrame, {"hub0000000001"});
  SimulatedHub next{SimulatedHub::Identity{"", "", "", "hub0000000001"}};
  next.serveLocalNetwork(*dnssd, kLocation);
  ASSERT_TRUE(queue->runUntil([&] { return !reports->empty(); }));
  EXPECT_EQ(*reports, std::vector<bool>{true});
  EXPECT_EQ(next.localFrames().size(), 1u);
  EXPECT_EQ(hub.localFrames().size(), 3u);
  EXPECT_EQ(dnssd->browsedTypes().size(), 1u);
  EXPECT_EQ(helper->pendingExchanges(), 0u);
}

// A few homes keep their browse, each for a while after its last exchange.
TEST_F(LocalNetworkHelperTest, KeepsTheBrowsesOfAFewRecentHomes) {
  const auto kept = KVXLocalNetworkHelper::kKeptBrowses;
  auto exchangeWith = [&](const std::string& home) {
    auto reports = send(kLocalFrame, {"x"}, home);
    queue->advance(KVXLocalNetworkHelper::kDeadline);
    EXPECT_EQ(*reports, std::vector<bool>{false});
  };
  for (std::size_t i = 0; i <= kept; ++i) exchangeWith("home-" + std::to_string(i));
  EXPECT_EQ(helper->keptBrowses(), kept);
  EXPECT_EQ(dnssd->activeBrowses(), static_cast<int>(kept));
  auto browses = dnssd->browsedTypes().size();
  // The most recent homes browse no more; the oldest was let go.
  exchangeWith("home-" + std::to_string(kept));
  EXPECT_EQ(dnssd->browsedTypes().size(), browses);
  exchangeWith("home-0");
  EXPECT_EQ(dnssd->browsedTypes().size(), ++browses);
  // One step inside the time a browse is kept, and one step past it.
  queue->advance(KVXLocalNetworkHelper::kBrowseKeptFor - KVXLocalNetworkHelper::kDeadline -
                 std::chrono::milliseconds(1));
  exchangeWith("home-0");
  EXPECT_EQ(dnssd->browsedTypes().size(), browses);
  queue->advance(KVXLocalNetworkHelper::kBrowseKeptFor);
  exchangeWith("home-0");
  EXPECT_EQ(dnssd->browsedTypes().size(), ++browses);
  EXPECT_EQ(helper->keptBrowses(), 1u);
}

TEST_F(LocalNetworkHelperTest, CancelEndsEveryExchangeWithFalse) {
  auto a = send(kLocalFrame, {"x"});
  auto b = send(kLocalFrame, {"y"}, "loc-2");
  helper->cancel();
  EXPECT_EQ(*a, std::vector<bool>{false});
  EXPECT_EQ(*b, std::vector<bool>{false});
  queue->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(dnssd->activeBrowses(), 0);
}

TEST_F(LocalNetworkHelperTest, FailsAtOnceWhenTheFrameHasNoPortFieldOrDiscoveryIsUnavailable) {
  auto shortFrame = send(Bytes{0x0A, 0x04, 0x0C}, {"hub0000000001"});
  queue->runReady();
  EXPECT_EQ(*shortFrame, std::vector<bool>{false});

  dizodi::platform::setDnssdBrowser(dizodi::platform::makeAvahiDnssdBrowser());
  auto noDiscovery = send(kLocalFrame, {"hub0000000001"});
  queue->runReady();
  if (!log.contains("service discovery is not available")) GTEST_SKIP() << "an avahi daemon is running here";
  EXPECT_EQ(*noDiscovery, std::vector<bool>{false});
}

// Without discovery every command goes through the cloud: the log says so
// once, and again only after discovery worked in between.
TEST_F(LocalNetworkHelperTest, SaysOnceThatDiscoveryIsUnavailable) {
  auto told = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("service discovery is not available (no daemon)") != std::string::npos;
    });
  };
  auto command = [&](const char* home) {
    auto reports = send(kLocalFrame, {"hub0000000001"}, home);
    queue->runReady();
    EXPECT_EQ(*reports, std::vector<bool>{false});
  };
  dnssd->setUnavailable("no daemon");
  for (const char* home : {"loc-1", "loc-2", "loc-1"}) command(home);
  EXPECT_EQ(told(), 1);

  dnssd->setUnavailable(std::nullopt);
  helper->send(kLocalFrame, {"hub0000000001"}, "loc-3", nullptr);  // its browse starts
  dnssd->setUnavailable("no daemon");
  for (const char* home : {"loc-4", "loc-5"}) command(home);
  EXPECT_EQ(told(), 2);
}

// A peer flooding the helper's listener with frames gets the listener's
// lines about bodies, one a minute for its connection with the count, and
// the helper adds none of its own; what is logged is sizes, never bytes.
TEST_F(LocalNetworkHelperTest, AFrameFloodOnTheListenerLogsOneLineAMinuteAboutBodies) {
  constexpr std::size_t kFrames = 1'000;
  auto listening = KVXLocalNetworkHelper::make(0, "127.0.0.1");
  listening->startServer();
  ASSERT_TRUE(listening->server()->listeningPort());
  std::optional<std::optional<std::string>> ready;
  auto peer = dizodi::platform::tcpNetwork()->connect("127.0.0.1", *listening->server()->listeningPort(),
                                                      [&](std::optional<std::string> e) { ready = e; });
  ASSERT_TRUE(queue->runUntil([&] { return ready.has_value(); }));
  ASSERT_FALSE(*ready);
  Bytes frames;
  for (std::size_t i = 0; i < kFrames; ++i) frames.insert(frames.end(), {0x00, 0x06, 's', 'e', 'c', 'r', 'e', 't'});
  peer->write({std::move(frames)}, nullptr);
  std::optional<dizodi::platform::TcpReadResult> answers;
  peer->readExactly(3 * kFrames, [&](dizodi::platform::TcpReadResult r) { answers = std::move(r); });
  ASSERT_TRUE(queue->runUntil([&] { return answers.has_value(); }, std::chrono::seconds(100)));
  ASSERT_EQ(answers->bytes.size(), 3 * kFrames);
  // The peer's end closes the connection after every body was handed over,
  // and the listener's closing line counts what its last lines did not.
  peer->close();
  ASSERT_TRUE(queue->runUntil([&] { return log.contains("bodies handed over"); }));
  std::size_t aboutBodies = 0;
  for (const auto& line : log.lines()) {
    if (line.find("received") != std::string::npos) ++aboutBodies;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_EQ(aboutBodies, 1u);
  EXPECT_TRUE(log.contains(std::to_string(kFrames - 1) + " bodies handed over"));
}

TEST_F(LocalNetworkHelperTest, TheListenerTakesItsPortAndAddressFromTheHostSettingsAtEachStart) {
  auto settings = std::make_shared<dizodi::HostSettings>();
  settings->localListenerPort = 0;
  settings->localListenerAddress = "127.0.0.1";
  auto configured = KVXLocalNetworkHelper::make([&] { return std::shared_ptr<const dizodi::HostSettings>(settings); });
  configured->startServer();
  auto port = configured->server()->listeningPort();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);

  // A running listener keeps its port; the next start after a failure or a
  // new helper takes the settings again.
  settings = std::make_shared<dizodi::HostSettings>(*settings);
  settings->localListenerAddress = "no-such-address";
  configured->startServer();
  EXPECT_EQ(configured->server()->listeningPort(), port);
  auto refused = KVXLocalNetworkHelper::make([&] { return std::shared_ptr<const dizodi::HostSettings>(settings); });
  refused->startServer();
  EXPECT_FALSE(refused->server()->listeningPort());
}

}  // namespace
