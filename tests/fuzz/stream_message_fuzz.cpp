// What the translation stream brings in besides audio: the service's JSON
// events and the pong payloads of latency probes.
#include "tests/fuzz/fuzz_check.h"
#include "translation/probe_state.h"
#include "translation/service_json.h"
#include "translation/stream_message.h"

#include <algorithm>

#include <nlohmann/json.hpp>

using namespace omvi::translation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = omvi::fuzz::as_text(data, size);
  const auto message = parse_service_text(text);
  if (message) {
    // The event reads the same from the reader's own compact text of it.
    const auto value = read_service_json(text);
    OMVI_FUZZ_CHECK(value.has_value());
    const auto again = parse_service_text(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    OMVI_FUZZ_CHECK(again.has_value() && again->index() == message->index());
  }
  (void)control_word_from(text);
  if (auto id = probe_id_of(omvi::fuzz::as_bytes(data, size))) {
    const auto payload = probe_payload(*id);
    OMVI_FUZZ_CHECK(payload.size() == size && std::equal(payload.begin(), payload.end(), data));
  }
  return 0;
}
