/*
 * Runs one stream as a chain of timer ticks on the command's queue. run begins the background
 * activity, then either writes the first chunk at once or, with feedback, waits for the answer to
 * the notifications' switch-on; each writeChunk schedules the next tick until the data runs out.
 * Feedback notifications move dataIndex_ and currentDelay_ under the pending tick. With feedback,
 * the answer to the switch-off after the last chunk finishes the command. willFinish and the
 * destructor both stop the timer and release the activity, whichever runs first.
 */
#include "beacons/configuration/KSStreamDataCommand.h"

#include <algorithm>

#include "platform/core/Log.h"

namespace velmora::kestrine {

namespace {
constexpr std::string_view kLog = "kestrine.stream";
}

// No notify characteristic: both bounds are 0, and the given delay stays fixed because only
// feedback changes it.
std::shared_ptr<KSStreamDataCommand> KSStreamDataCommand::create(
    std::shared_ptr<platform::bluetooth::Peripheral> peripheral, std::shared_ptr<platform::dispatch::Scheduler> scheduler,
    std::shared_ptr<platform::dispatch::Queue> queue, Service service, Characteristic characteristic, platform::Bytes data,
    float delayBetweenWrites, std::shared_ptr<platform::app::Application> application) {
  return std::shared_ptr<KSStreamDataCommand>(new KSStreamDataCommand(
      std::move(peripheral), std::move(scheduler), std::move(queue), std::move(service), std::move(characteristic),
      std::move(data), 0, 0, delayBetweenWrites, nullptr, std::move(application)));
}

// The stream starts at the minimum delay, so the first retry gives the minimum plus 3 ms.
std::shared_ptr<KSStreamDataCommand> KSStreamDataCommand::create(
    std::shared_ptr<platform::bluetooth::Peripheral> peripheral, std::shared_ptr<platform::dispatch::Scheduler> scheduler,
    std::shared_ptr<platform::dispatch::Queue> queue, Service service, Characteristic characteristic, platform::Bytes data,
    float minDelayBetweenWrites, float maxDelayBetweenWrites, Characteristic notifyCharacteristic,
    std::shared_ptr<platform::app::Application> application) {
  return std::shared_ptr<KSStreamDataCommand>(new KSStreamDataCommand(
      std::move(peripheral), std::move(scheduler), std::move(queue), std::move(service), std::move(characteristic),
      std::move(data), minDelayBetweenWrites, maxDelayBetweenWrites, minDelayBetweenWrites,
      std::move(notifyCharacteristic), std::move(application)));
}

KSStreamDataCommand::KSStreamDataCommand(std::shared_ptr<platform::bluetooth::Peripheral> peripheral,
                                         std::shared_ptr<platform::dispatch::Scheduler> scheduler,
                                         std::shared_ptr<platform::dispatch::Queue> queue, Service service,
                                         Characteristic characteristic, platform::Bytes data, float minDelay,
                                         float maxDelay, float startDelay, Characteristic notify,
                                         std::shared_ptr<platform::app::Application> application)
    : KSPeripheralCommand(std::move(peripheral), std::move(queue)),
      scheduler_(std::move(scheduler)),
      service_(std::move(service)),
      characteristic_(std::move(characteristic)),
      data_(std::move(data)),
      minDelay_(minDelay),
      maxDelay_(maxDelay),
      notify_(std::move(notify)),
      application_(std::move(application)),
      currentDelay_(startDelay) {}

// Covers a command destroyed without finishing. willFinish clears activity_, so an activity
// already ended there is not ended again.
KSStreamDataCommand::~KSStreamDataCommand() {
  if (timer_) timer_->cancel();
  if (activity_ && application_) application_->endBackgroundActivity(activity_);
}

void KSStreamDataCommand::run() {
  // A missing service or characteristic stops here, before any activity is begun.
  if (!checkPreconditions(service_ != nullptr && characteristic_ != nullptr)) return;
  if (application_) activity_ = application_->beginBackgroundActivity(std::string(kActivityReason));
  beginExecuting();
  becomeDelegate();
  // The handler holds only a weak pointer, so the timer the command owns does not keep the command
  // alive. A tick after destruction does nothing.
  std::weak_ptr<KSPeripheralCommand> weak = weak_from_this();
  timer_ = scheduler_->makeTimer(queue());
  timer_->setEventHandler([weak] {
    if (auto self = std::static_pointer_cast<KSStreamDataCommand>(weak.lock())) self->writeChunk();
  });
  timer_->resume();
  // With feedback, nothing is written until the switch-on is answered in
  // onUpdateNotificationState.
  if (notify_) {
    peripheral()->setNotifyValue(true, notify_);
  } else {
    streaming_ = true;
    writeChunk();
  }
}

void KSStreamDataCommand::writeChunk() {
  if (state() != kStateExecuting) return;
  // Progress is measured before the write, on every 100th write: write 100 of 3200 bytes reports
  // 1600 / 3200 = 0.5. Empty data reports 1.0 instead of dividing by zero.
  if (numWrites_ % 100 == 0) {
    reportProgress(data_.empty() ? 1.0f : static_cast<float>(dataIndex_) / static_cast<float>(data_.size()));
  }
  // Empty data gives n = 0. No write is sent, but the call still counts as a write, and the stream
  // ends through the branches below.
  const std::uint64_t left = data_.size() > dataIndex_ ? data_.size() - dataIndex_ : 0;
  const std::uint64_t n = std::min<std::uint64_t>(chunkSize_, left);
  if (n > 0) {
    const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(dataIndex_);
    peripheral()->writeValue(platform::Bytes(begin, begin + static_cast<std::ptrdiff_t>(n)), characteristic_,
                             platform::bluetooth::WriteType::WithoutResponse);
  }
  dataIndex_ += n;
  ++numWrites_;
  // The command finishes here when canceled with data left, or when done without feedback. When
  // done with feedback, it waits for the switch-off answer instead.
  if (dataIndex_ < data_.size() && !canceled()) {
    // The delay is held in milliseconds; the scheduler takes seconds.
    timer_->schedule(static_cast<double>(currentDelay_) / 1000.0, 0);
  } else if (dataIndex_ >= data_.size() && notify_) {
    lastChunkWritten_ = true;
    peripheral()->setNotifyValue(false, notify_);
  } else {
    finish();
  }
}

void KSStreamDataCommand::onUpdateValue(const Characteristic& c, const platform::Bytes& value, const OptionalError&) {
  if (state() != kStateExecuting || !notify_ || !c || c->uuid() != notify_->uuid() || value.size() < 2) return;
  // The first two bytes form a big-endian code. 01 03 is 0x0103, which is an alignment error at
  // any length of 2 bytes or more.
  const unsigned code = (static_cast<unsigned>(value[0]) << 8) | value[1];
  if (code == 0x0103) return finishWithError(errorWithDescription("OTA Alignment Error"));
  if (code != 0x0101 || value.size() != 4) return;
  // The big-endian chunk number times the chunk size gives the byte index. With 16-byte chunks, 00
  // 05 is byte 80; 00 FF is byte 4080 and is dropped for shorter data.
  const std::uint64_t chunk = (static_cast<std::uint64_t>(value[2]) << 8) | value[3];
  const std::uint64_t index = chunk * chunkSize_;
  if (index >= data_.size()) {
    platform::Log::warning(kLog, "Ignoring retry from index {} past the data's {} bytes", index, data_.size());
    return;
  }
  // A beacon that keeps asking again never lets the stream end: past one rewind per chunk on
  // average it is taken as out of step.
  const std::uint64_t chunks = (data_.size() + chunkSize_ - 1) / chunkSize_;
  if (++rewinds_ > chunks) return finishWithError(errorWithDescription("OTA Alignment Error"));
  // Each retry adds 3 ms, capped at the maximum: with bounds 10 and 14 the delay goes 10, 13, 14,
  // 14.
  currentDelay_ = std::min(maxDelay_, currentDelay_ + 3.0f);
  dataIndex_ = index;
  platform::Log::info(kLog, "Retrying index {} new delay {:f}", dataIndex_, currentDelay_);
  // Mid-stream, the pending tick already writes from the new index. After the last chunk no tick
  // is pending, so one is scheduled here.
  if (lastChunkWritten_) {
    // The beacon asks again for a record after the last one went out (it saw the gap only at
    // the end): the switch-off asked for is taken back and the stream goes on from there.
    lastChunkWritten_ = false;
    peripheral()->setNotifyValue(true, notify_);
    timer_->schedule(static_cast<double>(currentDelay_) / 1000.0, 0);
  }
}

void KSStreamDataCommand::onUpdateNotificationState(const Characteristic& c, bool notifying, const OptionalError& error) {
  // While executing, only answers for the notify characteristic matter, and a failed switch fails
  // the command.
  if (state() != kStateExecuting || !notify_ || !c || c->uuid() != notify_->uuid()) return;
  if (error) return finishWithError(*error);
  if (notifying) {
    // A second switch-on answer, from the rewind after the last chunk, finds the stream already
    // running with its tick scheduled.
    if (streaming_) return;
    streaming_ = true;
    writeChunk();
  } else if (canceled()) {
    finishWithError(errorWithDescription("Stream Data Command canceled and stopped notifying"));
  } else if (lastChunkWritten_) {
    finish();
  }
  // Otherwise this answers a switch-off that a rewind took back: the stream goes on and its
  // switch-on is on its way.
}

// Cancellation takes effect through canceled(), which writeChunk and the switch-off answer check.
void KSStreamDataCommand::didCancel() {}

void KSStreamDataCommand::willFinish() {
  // Stops any pending tick so nothing is written after the finish. Resetting activity_ keeps the
  // destructor from ending the activity again.
  if (timer_) timer_->cancel();
  if (activity_ && application_) application_->endBackgroundActivity(activity_);
  activity_.reset();
}

}  // namespace velmora::kestrine
