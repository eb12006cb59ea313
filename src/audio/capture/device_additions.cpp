/*
 * Turns device arrivals on one facility into a one-slot channel: the subscription's callback owns
 * the sending end, and the returned watch carries the subscription together with the receiver.
 */
#include "audio/capture/device_additions.h"

namespace omvi::audio::capture {

audio::device::DeviceResult<DeviceAdditionWatch> watch_device_additions(audio::device::AudioSystem& system,
                                                                        audio::device::AudioFacility facility) {
  auto [tx, rx] = core::make_bounded_channel<DeviceAdded>(1);
  // The server connection's thread: a full channel already holds the news.
  auto subscription = system.subscribe([tx = std::move(tx), facility](const audio::device::AudioEvent& event) mutable {
    if (event.facility == facility && event.change == audio::device::AudioChange::added) (void)tx.try_send(DeviceAdded{});
  });
  // Returning here drops the receiver too, so the caller gets just the error.
  if (!subscription) return unexpected(std::move(subscription).error());
  return DeviceAdditionWatch{std::move(*subscription), std::move(rx)};
}

}  // namespace omvi::audio::capture
