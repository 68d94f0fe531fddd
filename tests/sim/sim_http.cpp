/*
 * Turns each request into a scheduled answer. send settles on at most one fault, asks the home
 * network or the cloud model right away unless that fault stops the request, and posts the outcome
 * to the library queue with a delay. Changes in the cloud thus happen at send time, while the
 * library hears of them only when the posted task runs. The killing flag is read at both moments.
 */
#include "sim/sim_http.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <utility>

#include "dizodi/platform/scheduler.h"

namespace dizodi::sim {
namespace {

using std::chrono::milliseconds;

}  // namespace

std::string describe(const platform::HttpRequest& r) {
  const std::string origin = r.url.rfind(kCameraCloudOrigin, 0) == 0 ? kCameraCloudOrigin : kCloudOrigin;
  // The extra 1 skips the slash after the origin; the clamp keeps substr from throwing on a URL
  // shorter than that.
  std::string path = r.url.substr(std::min(r.url.size(), origin.size() + 1));
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  return r.method + " " + path;
}

bool answerFailed(const std::string& method, const platform::HttpResult& result, bool bodyCut) {
  if (!result.ok()) return true;
  const long status = result.value().statusCode;
  // A 404 or 410 to a question is an answer too, whatever its body: what was
  // asked for is gone, and the library reads that from the status alone.
  if ((status == 404 || status == 410) && method == "GET") return false;
  return status != 200 || bodyCut;
}

void SimHttp::send(platform::HttpRequest request, Completion completion) {
  if (killing) {
    // Posted rather than called here, so the completion does not run inside send.
    platform::libraryQueue()->post([completion = std::move(completion)] { completion(platform::HttpError{"killed"}); });
    return;
  }
  auto answered = onSend ? onSend(request) : nullptr;
  enum class Fault { none, lostRequest, serverError, unauthorized, lostAnswer, cutBody, tooLarge, twice };
  std::string_view kind = faults ? mix_.fault(random_, "http") : std::string_view();
  // Asked after the fault is drawn, so a refusal replaces the drawn kind without skipping that
  // draw.
  if (refuse && refuse(request)) kind = "503";
  Fault fault = Fault::none;
  if (kind == "lost request") fault = Fault::lostRequest;
  if (kind == "503") fault = Fault::serverError;
  if (kind == "401") fault = Fault::unauthorized;
  if (kind == "lost answer") fault = Fault::lostAnswer;
  if (kind == "cut body") fault = Fault::cutBody;
  if (kind == "too large") fault = Fault::tooLarge;
  if (kind == "runs twice") fault = Fault::twice;
  // Both branches take one number from random_; "slow" matches no Fault, so it only stretches the
  // delay, to at most 19999 ms.
  auto delay = milliseconds(kind == "slow" ? random_.below(20000) : random_.below(faults ? 2000 : 200));
  if (quick && quick()) delay = std::min(delay, milliseconds(20));
  const std::string what = describe(request);
  platform::HttpResult result = platform::HttpResponse{};
  std::string note;
  switch (fault) {
    case Fault::lostRequest:
      result = platform::HttpError{"Timeout was reached"};
      delay = request.timeout;
      note = "request lost";
      break;
    case Fault::serverError:
      result = platform::HttpResponse{503, std::string("{}")};
      note = "503";
      break;
    case Fault::unauthorized:
      result = platform::HttpResponse{401, std::string("{}")};
      note = "401";
      break;
    default: {
      auto local = homeNetwork ? homeNetwork(request) : std::nullopt;
      // Set before the cloud is asked, because the flag describes the call in progress; it is
      // cleared once the answer is in.
      answerUnread = fault == Fault::lostAnswer || fault == Fault::tooLarge;
      auto answer = local ? *local : cloud_.answer(request);
      if (fault == Fault::twice && !local) {
        // The library gets the first run's answer, so only the second run counts as unread.
        answerUnread = true;
        (void)cloud_.answer(request);
        note = "ran twice, ";
      }
      answerUnread = false;
      note += std::to_string(answer.statusCode);
      if (fault == Fault::lostAnswer) {
        result = platform::HttpError{"Timeout was reached"};
        delay = request.timeout;
        note += ", answer lost";
      } else if (fault == Fault::tooLarge) {
        platform::HttpError error{"The response is larger than the size limit."};
        error.responseTooLarge = true;
        result = error;
        note += ", too large";
      } else {
        if (fault == Fault::cutBody && answer.data && answer.data->size() > 1) {
          // An 11-byte body keeps its first 5 bytes.
          answer.data->resize(answer.data->size() / 2);
          note += ", body cut";
        }
        result = std::move(answer);
      }
    }
  }
  // Lost requests and lost answers have their delay set to the timeout, which a hold must not
  // extend. The hold comes after the quick cap: 20 ms held by 500 becomes 520.
  if (holdBack && delay != request.timeout) {
    if (const auto held = holdBack(request); held > 0) {
      delay += milliseconds(held);
      note += ", held back";
    }
  }
  log_.add("http " + what + " -> " + note + " in " + std::to_string(delay.count()) + "ms");
  // Must be computed before result is moved into the task below.
  const bool failed = answerFailed(request.method, result, fault == Fault::cutBody);
  platform::libraryQueue()->postAfter(
      delay, [this, what, failed, sentIn = session ? session() : std::string(), answered = std::move(answered),
              result = std::move(result), completion = std::move(completion)]() mutable {
        if (killing) return completion(platform::HttpError{"killed"});
        if (answered) answered(failed);
        const bool earlierSession = session && session() != sentIn;
        // The inner lambda captures by reference and moves result out, so delivery_ has to call it
        // before returning, and no more than once.
        delivery_(what, failed, earlierSession, [&] { completion(std::move(result)); });
      });
}

}  // namespace dizodi::sim
