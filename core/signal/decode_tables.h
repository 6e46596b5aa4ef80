// Codes read from the device turned into the words the pages show. Each table
// is one function with its own fallback for codes it does not list; the
// fallbacks differ from table to table and are shown exactly as given.
#pragma once

#include <QString>

#include <cstdint>

// `sig`: the input signal's status and the controls (`signal` is the C
// library's).
namespace sig {

// RX Info page.
QString scanModeText(std::uint8_t scanFlags); // only bit 0 counts
QString hdmiModeText(std::uint8_t code);
QString colourSpaceText(std::uint8_t code);
QString colourDepthText(std::uint8_t code);
QString colourRangeText(std::uint8_t code);
QString rxInfoHdcpText(std::uint8_t code);
QString hdrModeText(std::uint8_t code);

// Video Ctrl page.
QString txHotPlugText(int state);
QString uvcFormatText(std::uint8_t code);
QString hdcpVersionText(std::uint8_t code); // RX and TX codes of the HDCP pair

// The UVC stream's timing as "<width>x<height>@<whole frames per second>",
// from a frame rate in hundredths (the remainder is dropped, not rounded).
QString outputTimingText(std::uint32_t width, std::uint32_t height, std::uint32_t frameRateX100);

// Audio Ctrl page.
QString audioFormatText(std::uint8_t code);
QString samplingRateText(std::uint8_t code);

} // namespace sig
