/*
 * Runs the phone's half of a transport transfer over bytes alone: the constructor splits the
 * request into packets, and receive() parses each beacon answer and returns a Step naming what to
 * send, what status to show or how the transfer ended. Each answer takes one exchange off the
 * queue count and each reply() adds one, so during the reply it stays at one; fail() and success
 * set finished_.
 */
#include "beacons/configuration/KSTransportSession.h"

#include <fmt/format.h>

#include "platform/core/Log.h"

namespace velmora::kestrine {

namespace {

constexpr std::string_view kLog = "transport";

KSTransportSession::Step makeStep(KSTransportSession::Step::Outcome outcome) {
  KSTransportSession::Step step;
  step.outcome = outcome;
  return step;
}

}  // namespace

KSTransportSession::KSTransportSession(std::span<const std::uint8_t> request, std::size_t pduSize)
    : requestPackets_(KSTransportPacket::transportDataArrayFromData(request, pduSize)),
      queued_(requestPackets_.size()) {
  // With no packets to send nothing can be answered, so the session starts finished and receive()
  // ignores every answer.
  if (requestPackets_.empty()) finished_ = true;
}

KSTransportSession::Step KSTransportSession::fail(std::string_view why) {
  finished_ = true;
  // Zeroing the queue with finished_ set means any answer still in flight is later Ignored.
  queued_ = 0;
  Step step = makeStep(Step::Outcome::Failed);
  step.failure = std::string(why);
  return step;
}

KSTransportSession::Step KSTransportSession::reply(const KSTransportPacket& packet) {
  KSTransportPacket answer = KSTransportPacket::ack();
  if (packet.ctrl() == KSTransportPacket::kCtrlMore || packet.ctrl() == KSTransportPacket::kCtrlLast) {
    if (packet.hasValidCRC()) {
      // Written as a subtraction so it cannot overflow: responseData_ never passes the bound, so
      // the right side stays non-negative; with 65,400 bytes kept, a 244-byte payload exceeds the
      // 135 left and fails.
      if (packet.payload().size() > KSTransportReplyMaxLength - responseData_.size()) {
        return fail(KSTransportReplyTooLargeError);
      }
      responseData_.insert(responseData_.end(), packet.payload().begin(), packet.payload().end());
    } else {
      platform::Log::debug(kLog, "CRCs Don't MATCH {} {}", packet.crc(), packet.calculateCRC16());
      answer = KSTransportPacket::nack();
    }
  }
  // The ACK or NACK goes out as a new exchange, so it joins the queue that receive() counts down.
  ++queued_;
  Step step;
  step.reply = answer.rawData();
  return step;
}

KSTransportSession::Step KSTransportSession::receive(std::span<const std::uint8_t> answer) {
  if (finished_) return makeStep(Step::Outcome::Ignored);
  // The answered exchange leaves the queue; `queued` still counts it, as the texts do.
  const std::size_t queued = queued_;
  --queued_;

  const auto packet = KSTransportPacket::parseData(answer);
  if (!packet) return fail(KSTransportUnrecognizedPacketError);
  const bool onlyThisExchange = queued == 1;

  switch (packet->ctrl()) {
    case KSTransportPacket::kCtrlMore: {
      if (!onlyThisExchange) return fail(KSTransportUnrecognizedPacketError);
      ++numResponsePacketsReceived_;
      Step step = reply(*packet);
      if (step.outcome == Step::Outcome::Failed) return step;
      step.status = fmt::format("Received {} Packet(s)", numResponsePacketsReceived_);
      return step;
    }
    case KSTransportPacket::kCtrlLast:
      if (!onlyThisExchange) return fail(KSTransportUnrecognizedPacketError);
      return reply(*packet);
    case KSTransportPacket::kCtrlAck: {
      if (receivingResponse_) {
        finished_ = true;
        return makeStep(Step::Outcome::Succeeded);
      }
      // Only the sole queued exchange is the last request packet, so its ACK starts the reply
      // phase.
      if (onlyThisExchange) {
        receivingResponse_ = true;
        numResponsePacketsReceived_ = 0;
        return reply(*packet);
      }
      Step step;
      step.status = fmt::format("{} packets remaining", queued);
      return step;
    }
    case KSTransportPacket::kCtrlNack:
      return fail(KSTransportNackedError);
    case KSTransportPacket::kCtrlError:
      return fail(KSTransportConnectionError);
    default:
      return fail(KSTransportUnrecognizedPacketError);
  }
}

}  // namespace velmora::kestrine
