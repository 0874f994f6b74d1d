// Built instead of zmq_peer.cpp when libzmq was not found: no ZeroMQ column.
#include "runs.h"

namespace bench {

bool ZmqAvailable() { return false; }

OneWayResult ZmqOneWay(const Settings&, uint32_t) { return {}; }
RoundTripResult ZmqRoundTrip(const Settings&, uint32_t) { return {}; }
AggregateResult ZmqAggregate(const Settings&, uint32_t, int) { return {}; }

}  // namespace bench
