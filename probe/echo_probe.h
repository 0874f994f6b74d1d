// ICMP echo probe: one echo socket for the process, a sender any thread may
// call, and one thread that acts on the replies through the channel table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tvx {

constexpr int kEchoRequestSize = 64;
constexpr int kEchoReceiveBuffer = 61440;
constexpr int kEchoMaxDatagram = 1500;
constexpr int32_t kEchoSendWaitMs = 500;
constexpr int32_t kEchoStopWaitMs = 50000;
// The start-up echo goes to loopback: a library must not send a packet to
// another host every time it starts.
constexpr const char* kStartupEchoAddress = "127.0.0.1";

int EchoProbeStart();
void EchoProbeStop();
void SendEcho(const char* destination, uint16_t sequence);
uint16_t InternetChecksum(const void* data, size_t length);

// The pieces of the probe, open for tests.
void BuildEchoRequest(uint8_t* out, uint16_t identifier, uint16_t sequence, const plat::LocalTime& when);
// Acts on one received ICMP message (without its IPv4 header).
void HandleEchoReply(const uint8_t* icmp, int length, uint32_t source);
uint16_t EchoIdentifier();
// The semaphore that serialises echo sends ("Raw_Snd_Syn"), for tests.
plat::Semaphore* EchoSendSemaphore();
// For tests: called on the reply thread as it is about to act on a reply
// for a channel of the running table (nullptr: nothing is called).  It lets
// a test hold the reply thread at the moment it reaches into the table.
using EchoReplyObserver = void (*)(uint8_t channel);
void SetEchoReplyObserver(EchoReplyObserver observer);

}  // namespace tvx
