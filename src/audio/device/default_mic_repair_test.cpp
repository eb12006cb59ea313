#include "audio/device/default_mic_repair.h"

#include <gtest/gtest.h>

namespace omvi::audio::device {
namespace {

TEST(DefaultMicNames, VirtualMicrophonesByBaseNameAndParenthesis) {
  struct Case {
    const char* name;
    bool is_virtual;
  };
  const Case cases[] = {
      {"Omvi Mic", true},
      {"BlackHole 16ch (BlackHole 16ch)", true},
      {"BlackHole 2ch", true},
      {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"CABLE Output (", true},
      {"Omvi Mic2", false},           // a digit after the base name
      {"Omvi Mic(x)", false},         // a parenthesis without the space
      {"Omvi Mic Feed", false},       // a space and more letters
      {"omvi mic", false},            // other letter case
      {"BlackHole 64ch", false},      // another channel count
      {" Omvi Mic", false},           // nothing trimmed
      {"CABLE Output ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_microphone(c.name), c.is_virtual) << '"' << c.name << '"';
}

TEST(DefaultMicNames, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"alsa_input.usb-mic\n", "alsa_input.usb-mic"},
      {" \t\r\nid \r\n", "id"},
      {"\xC2\xA0id\xE2\x80\x83\xE3\x80\x80", "id"},  // no-break space, em space, ideographic space
      {"\xE2\x80\x8Bid", "\xE2\x80\x8Bid"},          // zero-width space is not White_Space
      {"a b", "a b"},
      {" \n\xC2\x85 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
}

}  // namespace
}  // namespace omvi::audio::device
