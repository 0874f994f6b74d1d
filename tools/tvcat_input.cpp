// Cutting standard input into the packets tvcat sends.
#include <string>

#include "tvcat.h"

namespace tvcat {

bool InputCutter::Take(const char* bytes, size_t n, bool end, const SendFn& send) {
  pending_.append(bytes, n);
  if (chunk_ > 0) {
    size_t chunk = static_cast<size_t>(chunk_);
    size_t at = 0;
    for (; pending_.size() - at >= chunk; at += chunk) {
      if (!send(pending_.data() + at, chunk)) return false;
    }
    if (end && at < pending_.size()) {
      if (!send(pending_.data() + at, pending_.size() - at)) return false;
      at = pending_.size();
    }
    pending_.erase(0, at);
    return true;
  }
  if (raw_) {
    // Bytes as they come: each read is one packet.
    bool sent = pending_.empty() || send(pending_.data(), pending_.size());
    pending_.clear();
    return sent;
  }
  size_t start = 0;
  for (;;) {
    size_t newline = pending_.find('\n', start);
    if (newline == std::string::npos) break;
    if (!Line(start, newline - start, send)) return false;
    start = newline + 1;
  }
  pending_.erase(0, start);
  if (end && !pending_.empty()) {
    if (!Line(0, pending_.size(), send)) return false;
    pending_.clear();
  } else if (pending_.size() > static_cast<size_t>(kMaxPacket)) {
    // No line break in sight: what is held can only become too long.
    if (!skippingLongLine_) TooLong(lineNumber_ + 1);
    skippingLongLine_ = true;
    pending_.clear();
  }
  return true;
}

bool InputCutter::Line(size_t start, size_t length, const SendFn& send) {
  ++lineNumber_;
  if (skippingLongLine_) {
    skippingLongLine_ = false;  // the end of the line that was too long
    return true;
  }
  if (length > static_cast<size_t>(kMaxPacket)) {
    TooLong(lineNumber_);
    return true;
  }
  return send(pending_.data() + start, length);
}

void InputCutter::TooLong(uint64_t line) {
  Err(who_ + ": line " + std::to_string(line) + " was not sent: too long (at most " + std::to_string(kMaxPacket) +
      " bytes; use --chunk N for such input)");
  skippedLines_.fetch_add(1);
  NoteFailure();
}

}  // namespace tvcat
