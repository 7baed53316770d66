#include "script_endpoint.h"

namespace host {

void ScriptEndpoint::sendAt(Time at, const std::vector<uint8_t>& bytes, bool lineError) {
  uart(index_).sendBurst(bytes, at, lineError);
}

void ScriptEndpoint::onByte(Uart&, const LineByte& b) {
  received_.push_back(Received{b.value, b.start});
  if (onReceive) onReceive(*this, b);
}

std::string ScriptEndpoint::receivedText() const {
  std::string s;
  for (const Received& r : received_) s.push_back(static_cast<char>(r.value));
  return s;
}

}  // namespace host
