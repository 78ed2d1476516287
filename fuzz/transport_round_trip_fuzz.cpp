// Round trip of the beacon's serial transport: packets built from the input are framed and
// parsed back unchanged, a request cut into packets joins back into the request, and a
// reply the beacon sends in packets of any size the exchange allows arrives whole at the
// phone's side of the transfer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "FuzzValue.h"
#include "beacons/configuration/KSTransportPacket.h"
#include "beacons/configuration/KSTransportSession.h"

using namespace velmora::kestrine;
using velmora::platform::Bytes;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Bytes bytesOf(velmora::fuzz::ByteReader& r, std::size_t n) {
  n = std::min(n, r.size - std::min(r.at, r.size));
  Bytes out(r.data + r.at, r.data + r.at + n);
  r.at += n;
  return out;
}

// The packets' payloads, joined in order, with the ctrl each must carry checked.
Bytes joined(const std::vector<Bytes>& packets, std::size_t pduSize) {
  Bytes out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto packet = KSTransportPacket::parseData(packets[i]);
    if (!packet || !packet->hasValidCRC() || packet->rawData() != packets[i]) fault("a packet does not parse back");
    if (packets[i].size() > pduSize) fault("a packet is larger than the exchange");
    const bool last = i + 1 == packets.size();
    if (packet->ctrl() != (last ? KSTransportPacket::kCtrlLast : KSTransportPacket::kCtrlMore)) fault("wrong ctrl");
    out.insert(out.end(), packet->payload().begin(), packet->payload().end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::fuzz::ByteReader r{data, size};

  // One packet, any header and payload up to what the length field holds.
  {
    const std::uint8_t rfu = r.byte();
    const std::uint8_t ctrl = r.byte();
    const Bytes payload = bytesOf(r, r.bits(2) % 1024);
    KSTransportPacket packet(ctrl, payload);
    packet.setRfu(rfu);
    const Bytes wire = packet.rawData();
    if (wire.size() != payload.size() + KSTransportPacket::kFramingLength) fault("framing length");
    const auto back = KSTransportPacket::parseData(wire);
    if (!back || back->rfu() != rfu || back->ctrl() != ctrl || back->payload() != payload || !back->hasValidCRC() ||
        back->crc() != packet.calculateCRC16()) {
      fault("a packet changed in a round trip");
    }
  }

  // A request cut into packets of one exchange size, and a reply coming back in the same.
  const std::size_t pduSize = KSTransportPacket::kFramingLength + 1 + r.byte() % KSTransportPacket::kMaxPayloadLength;
  const Bytes request = bytesOf(r, r.bits(2) % 4096);
  const Bytes reply = bytesOf(r, r.bits(2) % 4096);
  const auto requestPackets = KSTransportPacket::transportDataArrayFromData(request, pduSize);
  if (joined(requestPackets, pduSize) != request) fault("a request does not join back");

  KSTransportSession session(request, pduSize);
  if (session.requestPackets() != requestPackets) fault("the session cuts the request differently");
  const Bytes ack = KSTransportPacket::ack().rawData();
  // The beacon ACKs every request packet; the phone's ACK of the last asks for the reply.
  for (std::size_t i = 0; i < requestPackets.size(); ++i) {
    const auto step = session.receive(ack);
    if (step.outcome != KSTransportSession::Step::Outcome::Continue) fault("a request ACK ended the transfer");
    if ((i + 1 == requestPackets.size()) != step.reply.has_value()) fault("the reply was asked for at the wrong time");
  }
  const auto replyPackets = KSTransportPacket::transportDataArrayFromData(reply, pduSize);
  if (joined(replyPackets, pduSize) != reply) fault("a reply does not join back");
  for (const Bytes& packet : replyPackets) {
    const auto step = session.receive(packet);
    if (step.outcome != KSTransportSession::Step::Outcome::Continue || !step.reply) fault("a data packet was refused");
    const auto answer = KSTransportPacket::parseData(*step.reply);
    if (!answer || answer->ctrl() != KSTransportPacket::kCtrlAck) fault("a good data packet was not ACKed");
  }
  const auto done = session.receive(ack);
  if (done.outcome != KSTransportSession::Step::Outcome::Succeeded) fault("the transfer did not complete");
  if (session.responseData() != reply) fault("the reply changed on the way");
  return 0;
}
