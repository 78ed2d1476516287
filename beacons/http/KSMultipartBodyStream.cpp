/*
 * Produces a multipart body as a byte stream. KSHTTPBodyPart emits one part as a series of phases:
 * boundary line, header block, body bytes and an optional closing boundary. It moves through them
 * in transition() as read() drains each one. The body comes from a string, a file or another
 * stream, and is opened only when its phase begins. KSMultipartBodyStream keeps the parts in
 * order, marks the first and last so only they carry the opening and closing boundary, and reads
 * them one after another under a mutex. Throttling caps each read at a packet size; with a delay
 * set, it answers kPaused until the delay has passed instead of blocking.
 */
#include "beacons/http/KSMultipartBodyStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "beacons/http/KSHTTPRequestSerializer.h"
#include "platform/dispatch/TimerLimits.h"

namespace velmora::kestrine {

namespace {
constexpr std::string_view kCRLF = "\r\n";
}

// bodyContentLength is the exact number of bytes the body must yield; read() treats an earlier end
// as an error.
KSHTTPBodyPart::KSHTTPBodyPart(Headers headers, std::string boundary, Body body, std::uint64_t bodyContentLength)
    : headers_(std::move(headers)),
      boundary_(std::move(boundary)),
      body_(std::move(body)),
      bodyContentLength_(bodyContentLength) {}

// Closes the body stream whether it came from the part's own data or file or was handed in as a
// shared stream.
KSHTTPBodyPart::~KSHTTPBodyPart() {
  if (inputStream_) inputStream_->close();
}

// Builds a phase's fixed bytes from the boundary flags. With boundary "B", the first part opens
// with "--B\r\n" (5 bytes) and any later part with "\r\n--B\r\n" (7), since that CRLF ends the
// previous body. The last part closes with "\r\n--B--\r\n" (9); the Body phase has no fixed bytes.
std::string KSHTTPBodyPart::phaseBytes(Phase phase) const {
  switch (phase) {
    case Phase::Boundary:
      return hasInitialBoundary ? fmt::format("--{}{}", boundary_, kCRLF)
                                : fmt::format("{}--{}{}", kCRLF, boundary_, kCRLF);
    case Phase::Headers: {
      std::string out;
      // Each header becomes "field: value" plus CRLF, and a blank line ends the block, so one
      // header "A: b" gives 8 bytes.
      for (const auto& [field, value] : headers_) out += fmt::format("{}: {}{}", field, value, kCRLF);
      out += kCRLF;
      return out;
    }
    case Phase::FinalBoundary:
      return hasFinalBoundary ? fmt::format("{}--{}--{}", kCRLF, boundary_, kCRLF) : std::string();
    default:
      return std::string();
  }
}

// Rebuilds the boundary and header bytes, so the result depends on the current boundary flags and
// is only final once the stream has set them.
std::uint64_t KSHTTPBodyPart::contentLength() const {
  return phaseBytes(Phase::Boundary).size() + phaseBytes(Phase::Headers).size() + bodyContentLength_ +
         phaseBytes(Phase::FinalBoundary).size();
}

// Creates the body stream on first use and keeps it, so open, read and close in the Body phase all
// act on one stream; an empty shared stream pointer falls back to empty data.
KSInputStream& KSHTTPBodyPart::inputStream() {
  if (!inputStream_) {
    if (const auto* bytes = std::get_if<std::string>(&body_)) {
      inputStream_ = KSInputStream::withData(*bytes);
    } else if (const auto* path = std::get_if<std::filesystem::path>(&body_)) {
      inputStream_ = KSInputStream::withFile(*path);
    } else if (const auto* stream = std::get_if<std::shared_ptr<KSInputStream>>(&body_); stream && *stream) {
      inputStream_ = *stream;
    } else {
      inputStream_ = KSInputStream::withData("");
    }
  }
  return *inputStream_;
}

// A failed part reports no bytes; the multipart stream checks streamError separately to tell
// failure from completion.
bool KSHTTPBodyPart::hasBytesAvailable() const { return phase_ != Phase::Done && !error_; }

// Advances one phase and loads the next phase's fixed bytes. The body stream is opened on entering
// Body and closed on leaving it; FinalBoundary and any later phase move to Done.
void KSHTTPBodyPart::transition() {
  switch (phase_) {
    case Phase::Boundary:
      phase_ = Phase::Headers;
      break;
    case Phase::Headers:
      phase_ = Phase::Body;
      inputStream().open();
      break;
    case Phase::Body:
      inputStream().close();
      phase_ = Phase::FinalBoundary;
      break;
    default:
      phase_ = Phase::Done;
      break;
  }
  phaseReadOffset_ = 0;
  currentBytes_ = phaseBytes(phase_);
}

std::int64_t KSHTTPBodyPart::read(std::uint8_t* buffer, std::size_t maxLength) {
  if (error_) return -1;
  // The opening boundary is computed on the first read rather than in the constructor, because the
  // multipart stream sets hasInitialBoundary after the part is appended.
  if (phase_ == Phase::Boundary && phaseReadOffset_ == 0) currentBytes_ = phaseBytes(phase_);
  std::size_t total = 0;
  while (total < maxLength && phase_ != Phase::Done) {
    if (phase_ != Phase::Body) {
      // Copies as much of the current fixed bytes as fits. A phase with no bytes, such as
      // FinalBoundary on a part that is not last, gives n = 0 and moves on at once.
      const std::size_t n = std::min(maxLength - total, currentBytes_.size() - phaseReadOffset_);
      std::memcpy(buffer + total, currentBytes_.data() + phaseReadOffset_, n);
      phaseReadOffset_ += n;
      total += n;
      if (phaseReadOffset_ == currentBytes_.size()) transition();
      continue;
    }
    // Counts down the declared length, so no more than bodyContentLength bytes are ever asked of
    // the body stream, even if it holds more.
    const std::uint64_t left = bodyContentLength_ - bodyBytesRead_;
    if (left == 0) {
      transition();
      continue;
    }
    KSInputStream& stream = inputStream();
    const std::int64_t n = stream.read(buffer + total, static_cast<std::size_t>(std::min<std::uint64_t>(maxLength - total, left)));
    if (n == KSInputStream::kPaused) break;  // a nested stream that waits: hand back what we have
    // An end of stream before the declared length counts as a failure, as does a read error.
    // Either leaves error_ set, so later reads return -1 and hasBytesAvailable is false.
    if (n < 0 || n == 0) {
      if (n < 0) {
        error_ = stream.streamError().value_or(
            platform::Error(std::string(KSStreamErrorDomain), EIO, "A part's body could not be read."));
      } else {
        error_ = platform::Error(std::string(KSURLRequestSerializationErrorDomain), KSRequestSerializationErrorCode,
                                 fmt::format("A part's body ended after {} of its {} bytes.", bodyBytesRead_,
                                             bodyContentLength_));
      }
      stream.close();
      // Hand back what this call read; the next read reports the failure.
      return total > 0 ? static_cast<std::int64_t>(total) : -1;
    }
    bodyBytesRead_ += static_cast<std::uint64_t>(n);
    total += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(total);
}

// The copy starts at the Boundary phase with no opened stream of its own; a shared body stream
// held in body_ is shared with the original through the copied shared_ptr.
std::unique_ptr<KSHTTPBodyPart> KSHTTPBodyPart::copy() const {
  auto part = std::make_unique<KSHTTPBodyPart>(headers_, boundary_, body_, bodyContentLength_);
  part->hasInitialBoundary = hasInitialBoundary;
  part->hasFinalBoundary = hasFinalBoundary;
  return part;
}

// --- stream ---------------------------------------------------------------------------------

KSMultipartBodyStream::KSMultipartBodyStream(std::uint64_t stringEncoding, std::shared_ptr<platform::Clock> clock)
    : stringEncoding_(stringEncoding), clock_(std::move(clock)) {}

// A null clock leaves the current one in place.
void KSMultipartBodyStream::setClock(std::shared_ptr<platform::Clock> clock) {
  std::lock_guard lock(mutex_);
  if (clock) clock_ = std::move(clock);
}

std::uint64_t KSMultipartBodyStream::numberOfBytesInPacket() const {
  std::lock_guard lock(mutex_);
  return numberOfBytesInPacket_;
}

double KSMultipartBodyStream::delay() const {
  std::lock_guard lock(mutex_);
  return delay_;
}

void KSMultipartBodyStream::throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) {
  std::lock_guard lock(mutex_);
  numberOfBytesInPacket_ = numberOfBytes;
  delay_ = delay;
}

void KSMultipartBodyStream::appendHTTPBodyPart(std::unique_ptr<KSHTTPBodyPart> part) {
  std::lock_guard lock(mutex_);
  HTTPBodyParts_.push_back(std::move(part));
}

// Only the first part gets the opening boundary and only the last the closing one; with three
// parts the flags are (true,false), (false,false), (false,true). Callers must hold mutex_.
void KSMultipartBodyStream::setBoundariesLocked() {
  for (std::size_t i = 0; i < HTTPBodyParts_.size(); ++i) {
    HTTPBodyParts_[i]->hasInitialBoundary = i == 0;
    HTTPBodyParts_[i]->hasFinalBoundary = i + 1 == HTTPBodyParts_.size();
  }
}

void KSMultipartBodyStream::setInitialAndFinalBoundaries() {
  std::lock_guard lock(mutex_);
  setBoundariesLocked();
}

// The sum is exact only after boundaries are set, since each part's boundary bytes depend on its
// flags.
std::uint64_t KSMultipartBodyStream::contentLength() const {
  std::lock_guard lock(mutex_);
  std::uint64_t length = 0;
  for (const auto& part : HTTPBodyParts_) length += part->contentLength();
  return length;
}

bool KSMultipartBodyStream::empty() const {
  std::lock_guard lock(mutex_);
  return HTTPBodyParts_.empty();
}

std::size_t KSMultipartBodyStream::partCount() const {
  std::lock_guard lock(mutex_);
  return HTTPBodyParts_.size();
}

// A second open leaves the read position alone; a first open sets boundaries and starts from the
// first part.
void KSMultipartBodyStream::open() {
  std::lock_guard lock(mutex_);
  if (status_ == Status::Open) return;
  status_ = Status::Open;
  setBoundariesLocked();
  currentPart_ = 0;
}

void KSMultipartBodyStream::close() {
  std::lock_guard lock(mutex_);
  status_ = Status::Closed;
}

std::int64_t KSMultipartBodyStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  std::lock_guard lock(mutex_);
  if (status_ == Status::Error) return -1;
  // A stream that is closed or never opened reads as ended.
  if (status_ != Status::Open) return 0;
  // Until the throttle delay set by the last read has passed, reads return kPaused without
  // touching the parts.
  if (delay_ > 0 && clock_->uptime() < resumeAt_) return kPaused;

  // Each read is capped at the packet size: with maxLength 1024 and a packet size of 512, at most
  // 512 bytes come back.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, numberOfBytesInPacket_));
  std::size_t total = 0;
  while (total < limit && currentPart_ < HTTPBodyParts_.size()) {
    KSHTTPBodyPart& part = *HTTPBodyParts_[currentPart_];
    // A failed part still gets one pass here, so its error reaches this stream instead of the part
    // being skipped as finished.
    const bool failed = part.streamError().has_value();
    if (!part.hasBytesAvailable() && !failed) {
      ++currentPart_;
      continue;
    }
    const std::int64_t n = failed ? -1 : part.read(buffer + total, limit - total);
    if (n < 0) {
      error_ = part.streamError();
      status_ = Status::Error;
      // Hand back what was read; the next read reports the failure.
      return total > 0 ? static_cast<std::int64_t>(total) : -1;
    }
    total += static_cast<std::size_t>(n);
    if (delay_ > 0) {
      // Pause instead of sleeping the reading thread: the next read waits for the delay.
      // A delay past the longest a timer waits (infinity included) waits that long.
      const double delay = std::min(delay_, platform::dispatch::kLongestTimerSeconds);
      // With delay 0.25 the next read is allowed 250000 microseconds after this one; the break
      // means each throttled read carries the output of at most one part read.
      resumeAt_ = clock_->uptime() + std::chrono::microseconds(static_cast<std::int64_t>(delay * 1e6));
      break;
    }
    if (n == 0) {
      // A zero read from a part still in progress means its body stream paused, so this read ends
      // here instead of skipping the part.
      if (part.hasBytesAvailable()) break;  // a part whose own body stream waits
      ++currentPart_;
    }
  }
  return static_cast<std::int64_t>(total);
}

bool KSMultipartBodyStream::hasBytesAvailable() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::Open;
}

KSInputStream::Status KSMultipartBodyStream::streamStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<platform::Error> KSMultipartBodyStream::streamError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Tells a caller that got kPaused how long to wait; zero when no delay is set or it has already
// passed.
std::chrono::microseconds KSMultipartBodyStream::resumeDelay() const {
  std::lock_guard lock(mutex_);
  if (delay_ <= 0) return std::chrono::microseconds(0);
  const auto now = clock_->uptime();
  return now < resumeAt_ ? resumeAt_ - now : std::chrono::microseconds(0);
}

// The copy has the same throttle settings and fresh parts with boundaries set, but it is not
// opened and carries no status or error.
std::shared_ptr<KSMultipartBodyStream> KSMultipartBodyStream::copy() const {
  std::lock_guard lock(mutex_);
  auto out = std::make_shared<KSMultipartBodyStream>(stringEncoding_, clock_);
  out->numberOfBytesInPacket_ = numberOfBytesInPacket_;
  out->delay_ = delay_;
  for (const auto& part : HTTPBodyParts_) out->HTTPBodyParts_.push_back(part->copy());
  out->setBoundariesLocked();
  return out;
}

}  // namespace velmora::kestrine
