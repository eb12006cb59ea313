/*
 * Checks the pure helpers for names, kinds, addresses and headset matching with fixed inputs, so
 * no sound server or fake is needed. The first two tests run through tables of rows, and the last
 * one builds device records by hand.
 */
#include "audio/device/audio_device_info.h"

#include <gtest/gtest.h>

namespace omvi::audio::device {
namespace {

TEST(AudioDeviceInfoTest, NormalizeDeviceName) {
  struct Row {
    const char* in;
    const char* out;
  };
  // The rows cover a suffix in mixed case, one inside brackets that must stay, non-ASCII letters,
  // a no-break space left before the suffix, and padding that survives because no suffix was
  // stripped.
  const Row rows[] = {
      {"Office Headset Hands-Free AG Audio", "office headset"},
      {"Office Headset", "office headset"},
      {"Speakers (Realtek)", "speakers (realtek)"},
      {" Hands-Free", ""},
      {"Headset (Hands-Free)", "headset (hands-free)"},
      {"Kopfhörer Handsfree", "kopfhörer"},
      {"ÉCOUTEURS hands free", "écouteurs"},
      {"Headset\u00a0 Hands-Free", "headset"},
      {"  Padded  ", "  padded  "},
      {" hands-free ag audio", ""},
  };
  // The input is streamed into the message because the loop would otherwise not tell which row
  // failed.
  for (const auto& r : rows) EXPECT_EQ(normalize_device_name(r.in), r.out) << r.in;
}

TEST(AudioDeviceInfoTest, GuessDeviceKind) {
  struct Row {
    Properties props;
    const char* name;
    DeviceKind kind;
  };
  // Several rows match more than one rule and so pin the order: the USB bus beats "Bluetooth" in
  // the name, the HDMI profile beats the snd_hda driver, and "-usb-" beats the "pci-" prefix. Rows
  // with empty properties reach the name rules.
  const Row rows[] = {
      {{{"device.api", "bluez"}, {"device.bus", "bluetooth"}}, "WH-1000XM4", DeviceKind::Bluetooth},
      {{{"device.bus", "usb"}}, "Bluetooth Dongle Mic", DeviceKind::Usb},
      {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, "Built-in Audio", DeviceKind::BuiltIn},
      {{{"device.bus", "pci"}, {"alsa.driver_name", "snd_hda_intel"}, {"device.profile.name", "hdmi-stereo"}},
       "HDA Intel HDMI", DeviceKind::Display},
      {{{"device.bus", "pci"}, {"alsa.driver_name", "snd_emu10k1"}}, "Sound Blaster", DeviceKind::Pci},
      {{{"device.bus_path", "pci-0000:00:14.0-usb-0:2:1.0"}}, "Mic", DeviceKind::Usb},
      {{{"device.class", "abstract"}}, "Null Output", DeviceKind::Virtual},
      {{{"device.class", "monitor"}}, "Monitor of X", DeviceKind::Virtual},
      {{}, "Headset Hands-Free", DeviceKind::Bluetooth},
      {{}, "My Bluetooth Mic", DeviceKind::Bluetooth},
      {{}, "USB PnP Sound Device", DeviceKind::Usb},
      {{}, "LG DisplayPort", DeviceKind::Display},
      {{}, "Realtek Audio", DeviceKind::BuiltIn},
      {{}, "High Definition Audio Device", DeviceKind::BuiltIn},
      {{}, "Test Microphone", DeviceKind::Other},
  };
  for (const auto& r : rows) EXPECT_EQ(guess_device_kind(r.props, r.name), r.kind) << r.name;
  EXPECT_STREQ(device_kind_name(DeviceKind::Virtual), "Virtual");
}

TEST(AudioDeviceInfoTest, SameHeadsetOtherProfile) {
  EXPECT_EQ(bluetooth_address("bluez_source.00_1a_7d_da_71_13.handsfree_head_unit"), "00:1A:7D:DA:71:13");
  EXPECT_EQ(bluetooth_address("bluez_input.00:1A:7D:DA:71:13.0"), "00:1A:7D:DA:71:13");
  EXPECT_EQ(bluetooth_address("alsa_input.pci-0000_00_1f.3.analog-stereo"), "");
  // Has the prefix and the dot but fewer than 17 characters after it.
  EXPECT_EQ(bluetooth_address("bluez_source.zz"), "");

  const AudioDeviceInfo headset_hfp{"bluez_source.00_1A_7D_DA_71_13.handsfree_head_unit", "Office Headset",
                                    DeviceKind::Bluetooth, "", ""};
  const AudioDeviceInfo headset_a2dp_named{"bluez_source.00_1A_7D_DA_71_13.a2dp_source", "Office Headset",
                                           DeviceKind::Bluetooth, "", ""};
  // This id holds no address, so a match with headset_hfp can come only from the names, which both
  // normalise to "office headset".
  const AudioDeviceInfo windows_style{"other-id", "Office Headset Hands-Free AG Audio", DeviceKind::Bluetooth, "", ""};
  const AudioDeviceInfo builtin{"alsa_input.pci", "Built-in Audio", DeviceKind::BuiltIn, "", ""};
  const AudioDeviceInfo other_headset{"bluez_source.11_22_33_44_55_66.handsfree_head_unit", "Other Headset",
                                      DeviceKind::Bluetooth, "", ""};
  EXPECT_TRUE(is_other_profile_of_same_headset(headset_hfp, headset_a2dp_named));
  EXPECT_TRUE(is_other_profile_of_same_headset(headset_hfp, windows_style));
  EXPECT_FALSE(is_other_profile_of_same_headset(headset_hfp, headset_hfp)) << "nothing moved";
  EXPECT_FALSE(is_other_profile_of_same_headset(headset_hfp, builtin));
  // Both the address and the name differ here; an equal name alone would make the result true.
  EXPECT_FALSE(is_other_profile_of_same_headset(headset_hfp, other_headset));
  // The names are equal and the ids differ, so only the kind check can make this false.
  EXPECT_FALSE(is_other_profile_of_same_headset(builtin, AudioDeviceInfo{"x", "Built-in Audio", DeviceKind::BuiltIn, "", ""}))
      << "only a Bluetooth headset switches profile by itself";
}

}  // namespace
}  // namespace omvi::audio::device
