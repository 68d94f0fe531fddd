/*
 * Carries mesh PDUs over the GATT link of one peripheral. open() starts a chain of callbacks
 * (connected, services found, characteristics found), and stage_ moves on with each, so a callback
 * that arrives in another stage is ignored. Outgoing messages are cut into segments, queued in
 * writes_ and written by flush() while the peripheral has room; notifications pass through the
 * reassembler to deliver(). However an open ends, stage_ is set to closed first and the delegate
 * hears of it through a task posted by reportClosed().
 */
#include "dizodi/mesh/internal/stack/gatt_bearer.h"

#include <algorithm>

namespace dizodi::mesh::stack {

// Registers the bearer with the link here and not in the constructor, because addUser() gets a
// shared pointer, which exists only once construction is done. Gives null when the peripheral has
// no link.
std::shared_ptr<MeshGattBearer> MeshGattBearer::make(std::shared_ptr<platform::Scheduler> queue,
                                                     const std::shared_ptr<pble::Peripheral>& peripheral, Kind kind) {
  auto link = pble::PeripheralLink::of(peripheral);
  if (!link) return nullptr;
  auto bearer = std::shared_ptr<MeshGattBearer>(new MeshGattBearer(std::move(queue), std::move(link), kind));
  bearer->link_->addUser(bearer);
  return bearer;
}

MeshGattBearer::MeshGattBearer(std::shared_ptr<platform::Scheduler> queue, std::shared_ptr<pble::PeripheralLink> link,
                               Kind kind)
    : queue_(std::move(queue)),
      link_(std::move(link)),
      kind_(kind),
      service_(pble::normalizedUuid(kind == Kind::provisioning ? "1827" : "1828")),
      dataIn_(pble::normalizedUuid(kind == Kind::provisioning ? "2ADB" : "2ADD")),
      dataOut_(pble::normalizedUuid(kind == Kind::provisioning ? "2ADC" : "2ADE")) {}

MeshGattBearer::~MeshGattBearer() {
  openTimer_.cancel();
  link_->removeUser(this);
}

bool MeshGattBearer::supports(pmesh::PduType type) const {
  const bool provisioning = type == pmesh::PduType::provisioningPdu;
  return kind_ == Kind::provisioning ? provisioning : !provisioning;
}

void MeshGattBearer::open() {
  if (stage_ != Stage::closed) return;
  stage_ = Stage::connecting;
  ++opens_;
  writes_.clear();
  // The bearer owns the reassembler, so a strong pointer in this callback would be a cycle that
  // keeps both alive.
  reassembler_ = std::make_unique<net::ProxyReassembler>(queue_, [weak = weak_from_this()](net::ProxyMessage message) {
    if (auto self = weak.lock()) self->deliver(std::move(message));
  });
  openTimer_ = queue_->postAfter(kOpenLimit, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->stage_ != Stage::closed && self->stage_ != Stage::open) self->fail(kOpenTimedOut);
  });
  // stage_ is already connecting at this point, because linkDidConnect() ignores a call in any
  // other stage.
  if (auto opened = link_->open(shared_from_this()); !opened.ok()) {
    openTimer_.cancel();
    stage_ = Stage::closed;
    reportClosed(opened.error().description());
  }
}

void MeshGattBearer::close() {
  if (stage_ == Stage::closed) return;
  openTimer_.cancel();
  stage_ = Stage::closed;
  open_ = false;
  writes_.clear();
  // The count would go with the reassembler, so it is added to the total first; droppedMessages()
  // sums both.
  if (reassembler_) droppedBefore_ += reassembler_->dropped();
  reassembler_.reset();
  // With stage_ already closed, a linkDidClose() caused by this call returns at once and the close
  // is reported only once.
  link_->close(this);
  reportClosed(std::nullopt);
}

dizodi::detail::Result<void> MeshGattBearer::send(const pmesh::Bytes& data, pmesh::PduType type) {
  if (!supports(type)) return pmesh::stackError(kUnsupportedPdu);
  if (!open_) return pmesh::stackError(kBearerClosed);
  const auto maxWrite = peripheral()->maximumWriteValueLength(pble::WriteType::withoutResponse);
  auto segments = net::segmentProxyMessage({static_cast<net::ProxyMessageType>(type), data}, maxWrite);
  if (!segments) return pmesh::stackError(kWriteLengthTooSmall);
  // The segments of a message are queued together behind those still waiting, so messages do not
  // mix. Success means queued, not yet written.
  for (auto& segment : *segments) writes_.push_back(std::move(segment));
  flush();
  return {};
}

void MeshGattBearer::flush() {
  auto p = peripheral();
  // Stops when the peripheral is full; isReadyToSendWriteWithoutResponse() resumes it. Each
  // segment leaves the queue before its write, so a nested call could not send it twice.
  while (open_ && !writes_.empty() && p->canSendWriteWithoutResponse()) {
    auto value = std::move(writes_.front());
    writes_.pop_front();
    p->writeValue(value, dataIn_, pble::WriteType::withoutResponse);
  }
}

void MeshGattBearer::linkDidConnect(pble::Peripheral& peripheral) {
  if (stage_ != Stage::connecting) return;
  stage_ = Stage::discoveringServices;
  if (auto d = delegate_.lock()) d->bearerDidConnect(*this);
  // The delegate may have closed the bearer in its callback, so the stage is tested again before
  // discovery goes on.
  if (stage_ == Stage::discoveringServices) peripheral.discoverServices();
}

void MeshGattBearer::linkDidClose(pble::Peripheral&, const std::optional<std::string>& error) {
  if (stage_ == Stage::closed) return;
  openTimer_.cancel();
  stage_ = Stage::closed;
  open_ = false;
  writes_.clear();
  if (reassembler_) droppedBefore_ += reassembler_->dropped();
  reassembler_.reset();
  // A lost link always carries an error text, whereas close() reports none, so the delegate can
  // tell the two apart.
  reportClosed(error.value_or(pble::kLinkDisconnected));
}

void MeshGattBearer::didDiscoverServices(pble::Peripheral& peripheral, const std::optional<std::string>& error) {
  if (stage_ != Stage::discoveringServices) return;
  const auto services = peripheral.services();
  if (error || std::find(services.begin(), services.end(), service_) == services.end()) {
    fail(error.value_or(kServiceNotFound));
    return;
  }
  stage_ = Stage::discoveringCharacteristics;
  if (auto d = delegate_.lock()) d->bearerDidDiscoverServices(*this);
  if (stage_ == Stage::discoveringCharacteristics) peripheral.discoverCharacteristics(service_);
}

void MeshGattBearer::didDiscoverCharacteristics(pble::Peripheral& peripheral, const std::string& service,
                                                const std::optional<std::string>& error) {
  // The link can have other users, so results for another service are passed over.
  if (stage_ != Stage::discoveringCharacteristics || pble::normalizedUuid(service) != service_) return;
  // An unknown list counts as empty and ends in kCharacteristicsNotFound.
  const auto found = peripheral.characteristics(service).value_or(std::vector<std::string>{});
  auto has = [&](const std::string& c) { return std::find(found.begin(), found.end(), c) != found.end(); };
  if (error || !has(dataIn_) || !has(dataOut_)) {
    fail(error.value_or(kCharacteristicsNotFound));
    return;
  }
  peripheral.setNotifyValue(true, dataOut_);
  openTimer_.cancel();
  stage_ = Stage::open;
  // Set before the delegate is told, so that it can call send() from within bearerDidOpen().
  open_ = true;
  if (auto d = delegate_.lock()) d->bearerDidOpen(*this);
}

void MeshGattBearer::didUpdateValue(pble::Peripheral&, const std::string& characteristic, const pble::Bytes& value) {
  if (!open_ || pble::normalizedUuid(characteristic) != dataOut_ || !reassembler_) return;
  reassembler_->receive(value);
}

void MeshGattBearer::isReadyToSendWriteWithoutResponse(pble::Peripheral&) { flush(); }

std::size_t MeshGattBearer::droppedMessages() const {
  return droppedBefore_ + (reassembler_ ? reassembler_->dropped() : 0);
}

void MeshGattBearer::deliver(net::ProxyMessage message) {
  const auto type = static_cast<pmesh::PduType>(message.type);
  // A peer's message of a type that does not belong to this kind of bearer is dropped without a
  // report.
  if (!supports(type)) return;
  if (auto d = dataDelegate_.lock()) d->bearerDidDeliver(*this, message.data, type);
}

// Ends an open that did not finish. Its callers run before Stage::open, when send() still refuses
// data, so writes_ has nothing to clear.
void MeshGattBearer::fail(const std::string& error) {
  openTimer_.cancel();
  stage_ = Stage::closed;
  open_ = false;
  link_->close(this);
  reportClosed(error);
}

void MeshGattBearer::reportClosed(std::optional<std::string> error) {
  // Reported later: a bearer opened again meanwhile is another link, and the
  // end of this one does not speak for it.
  queue_->post([weak = weak_from_this(), opened = opens_, error = std::move(error)] {
    auto self = weak.lock();
    // For example, open() sets opens_ to 1 and close() posts a report carrying 1; if open() runs
    // again before the queue gets there, opens_ is 2 and the report is dropped.
    if (!self || self->opens_ != opened) return;
    if (auto d = self->delegate_.lock()) d->bearerDidClose(*self, error);
  });
}

}  // namespace dizodi::mesh::stack
