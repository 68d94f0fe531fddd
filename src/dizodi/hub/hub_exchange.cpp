#include "dizodi/hub/hub_exchange.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/hub/mqtt_helper.h"

namespace dizodi::hub {

namespace {

KVXMqttHelper::Stream& streamOf(KVXMqttHelper& hub, HubStream s) {
  switch (s) {
    case HubStream::event:
      return hub.evtTopicDidReceiveMessage;
    case HubStream::notify:
      return hub.nfyTopicDidReceiveMessage;
    case HubStream::report:
      return hub.rptTopicDidReceiveMessage;
    case HubStream::allNotify:
      break;
  }
  return hub.allNotifyTopicDidReceiveMessage;
}

// The message's frame when its payload starts with a whole frame head. (JSON
// text never does: no whitespace or bracket byte is a section code.)
std::optional<KVXIotMessage> frameOf(const platform::MqttMessage& message) {
  KVXIotMessage frame(message.payload);
  if (!frame.cmdType || !frame.cmdSection || !frame.cmdSectionExtra) return std::nullopt;
  return frame;
}

}  // namespace

ReplyRule replyTo(dizodi::detail::TransactionId tId, KVXIotMessageSectionCmd section,
                  std::vector<dizodi::detail::SectionCmdExtra> commands, std::string failureText,
                  KVXErrorCode failureCode) {
  return [tId, section, commands = std::move(commands), failureText = std::move(failureText), failureCode](
             const platform::MqttMessage&, const std::optional<KVXIotMessage>& frame) {
    if (!frame || frame->tId != tId || frame->cmdSection != section || !frame->cmdSectionExtra ||
        std::find(commands.begin(), commands.end(), *frame->cmdSectionExtra) == commands.end()) {
      return ReplyVerdict::skip();
    }
    if (frame->cmdType == KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED) {
      return ReplyVerdict::skip();  // the hub's receipt: the answer follows
    }
    if (frame->cmdType == KVXIotMessageCmdType::NOTIFY_SUCESSS) return ReplyVerdict::finish();
    return ReplyVerdict::fail(KVXError::custom(failureText, failureCode));
  };
}

HubRequest HubRequest::forCommand(const KVXMsgBytes& command, TopicLevels topicLevels, ReplyRule rule) {
  HubRequest r;
  r.topicLevels = std::move(topicLevels);
  r.payload = command.payloadData;
  r.tId = command.tId;
  r.rule = std::move(rule);
  return r;
}

HubRequest HubRequest::forCommand(const KVXMsgBytes& command, std::vector<std::string> topicLevels, ReplyRule rule) {
  return forCommand(command, TopicLevels(std::move(topicLevels)), std::move(rule));
}

// Lives on the library queue. Kept alive by its listeners' closures, which
// the stream holds until the exchange removes them when it ends; the timer
// and the publish step hold it weakly. It holds the helper weakly in turn, so
// that a waiting exchange keeps no helper alive: the helper's end (shut down
// or gone) ends the exchange through its watch.
struct HubExchange::State : std::enable_shared_from_this<State> {
  State(const std::shared_ptr<KVXMqttHelper>& hub, HubRequest request, Completion completion)
      : hub(hub), request(std::move(request)), completion(std::move(completion)) {}

  std::weak_ptr<KVXMqttHelper> hub;
  HubRequest request;
  Completion completion;
  std::vector<HubStream> streams;
  std::shared_ptr<const int> token = std::make_shared<const int>(0);  // the listeners' observer
  std::shared_ptr<KVXAddDeviceTimer> timer;
  dizodi::detail::SessionScope::Watch sessionWatch;
  std::shared_ptr<const std::function<void()>> serviceWatch;
  KVXMqttHelper::Watch hubWatch;
  bool done = false;

  static KVXError mqttUnavailable() { return KVXError::custom("MQTT is not available", KVXErrorCode::unknow); }

  bool serviceGone() const { return request.service && request.service->gone(); }

  void run() {
    if (serviceGone()) return finish(dizodi::detail::serviceGone());
    if (request.service) {
      serviceWatch = std::make_shared<const std::function<void()>>([weak = weak_from_this()] {
        platform::libraryQueue()->post([weak] {
          if (auto self = weak.lock()) self->finish(dizodi::detail::serviceGone());
        });
      });
      if (!request.service->whenGone(serviceWatch)) return finish(dizodi::detail::serviceGone());
    }
    if (request.session) {
      if (request.session->ended()) return finish(dizodi::detail::SessionScope::endedError());
      sessionWatch = request.session->whenEnded([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish(dizodi::detail::SessionScope::endedError(), true);
      });
    }
    const auto helper = hub.lock();
    if (!helper || helper->isShutDown()) return finish(mqttUnavailable());
    hubWatch = helper->whenShutDown([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(mqttUnavailable(), true);
    });
    // A wait that sends nothing builds no topic, unless it was refused.
    std::optional<std::string> topic;
    if (!request.payload.empty() || !request.topicLevels.ok()) {
      auto built =
          commandTopic(helper->mqttEndpoint().value_or(std::string()), helper->partnerId(), request.topicLevels);
      if (!built.ok()) return finish(std::move(built).error());
      topic = std::move(built).value();
    }

    // 1. Listeners, under this exchange's own token.
    streams = request.streams.empty() ? std::vector<HubStream>{HubStream::allNotify} : request.streams;
    std::sort(streams.begin(), streams.end());
    streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
    for (HubStream s : streams) {
      streamOf(*helper, s)
          .addObserver(token, {KVXObservableOptions::new_},
                       [self = shared_from_this()](const std::optional<platform::MqttMessage>& m, auto) {
                         if (m) self->received(*m);
                       });
    }
    // 2. The reply timer, armed by a task that runs before the publish step.
    if (request.timed) {
      timer = KVXAddDeviceTimer::make();
      timer->start(request.timeoutKey, request.timeoutSeconds, [weak = weak_from_this()](KVAddDeviceStatus) {
        if (auto self = weak.lock()) self->finish(self->request.timeoutError);
      });
    }
    // 3. The publish, through the gate.
    if (!topic) return;
    platform::libraryQueue()->post([weak = weak_from_this(), topic = std::move(*topic)]() mutable {
      auto self = weak.lock();
      if (!self || self->done) return;
      auto helper = self->hub.lock();
      if (!helper) return;
      helper->connectIfNeeded([weak, topic = std::move(topic)] {
        auto self = weak.lock();
        if (!self || self->done) return;  // ended while waiting for the connection: not sent
        if (auto helper = self->hub.lock())
          helper->publish(topic, self->request.payload, KVXMqttHelper::kPublishQos, false);
      });
    });
  }

  void received(const platform::MqttMessage& message) {
    if (done || serviceGone()) return;
    const auto frame = frameOf(message);
    if (frame && frame->sentByThisInstallation()) return;
    if (!request.rule) return;
    ReplyVerdict verdict = request.rule(message, frame);
    if (verdict.kind == ReplyVerdict::Kind::skip) return;
    if (!verdict.error && request.onReply) request.onReply(message, frame);
    if (verdict.kind == ReplyVerdict::Kind::finish && !done) finish(std::move(verdict.error));
  }

  // `later`: the completion runs from a task posted to the queue.
  void finish(std::optional<KVXError> error, bool later = false) {
    if (done) return;
    done = true;
    auto keep = shared_from_this();  // the listeners may hold the last reference
    // Whatever ends the exchange of a service that went (a reply, its timer),
    // its caller hears that the service is gone.
    if (serviceGone()) error = dizodi::detail::serviceGone();
    if (timer) timer->cancel();
    sessionWatch.reset();
    serviceWatch.reset();
    hubWatch.reset();
    if (auto helper = hub.lock()) {
      for (HubStream s : streams) streamOf(*helper, s).removeObserver(token);
    }
    auto c = std::exchange(completion, nullptr);
    if (!c) return;
    // What the completion starts belongs to the exchange's service.
    if (later) {
      platform::libraryQueue()->post([c = std::move(c), error = std::move(error), service = request.service]() mutable {
        const dizodi::detail::ServiceCall call(service);
        c(detail::resultOf(std::move(error)));
      });
      return;
    }
    const dizodi::detail::ServiceCall call(request.service);
    c(detail::resultOf(std::move(error)));
  }
};

HubExchange HubExchange::start(const dizodi::ServiceContext& context, HubRequest request, Completion completion) {
  // The service is read where the exchange starts, before it may move to the queue.
  if (!request.service) request.service = dizodi::detail::ServiceMark::ofThisThread();
  if (!request.service) request.service = context.service;
  auto state = std::make_shared<State>(context.hub.mqtt, std::move(request), std::move(completion));
  HubExchange handle(state);
  auto run = [state, context] {
    // The session is read on the queue, where it changes.
    if (!state->request.session) state->request.session.emplace(context);
    state->run();
  };
  auto queue = platform::libraryQueue();
  if (queue->isCurrent()) {
    run();
  } else {
    queue->post(std::move(run));
  }
  return handle;
}

void HubExchange::end(std::optional<KVXError> error) const {
  platform::libraryQueue()->post([weak = state_, error = std::move(error)]() mutable {
    if (auto state = weak.lock()) state->finish(std::move(error));
  });
}

}  // namespace dizodi::hub
