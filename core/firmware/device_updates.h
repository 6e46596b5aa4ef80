// The two firmware writes on the open device, as the front ends run them:
// each tells its caller what happens through events and prints nothing. The
// command-line tool renders the events as a bar, lines or JSON; the station
// shows them under its step.
#pragma once

#include "core/firmware/mcu_protocol.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace firmware {

// The family of the MCU as it answers now, found as the update finds it
// (identifyMcu over the device's channel), or nullptr when none is known.
const McuFamily *mcuFamilyNow();

// Every percent is the run's progress as the protocol reports it
// (McuUpdateProgress::percent): the share of the update packets sent so far
// (at most 99), or -1 while their count is unknown (no family, or an image
// that fits none).
struct McuUpdateEvents {
    // Each text the window would show, in order.
    std::function<void(int percent, const QString &text)> text;
    // Before each channel call: the run has moved on past its last text.
    std::function<void(int percent)> movedOn;
    // Before each channel write, from the MCU's reset on: its flash is not
    // whole again until the run's end.
    std::function<void()> writing;
    // After each update packet, when the count is known, with the last text.
    std::function<void(int percent, const QString &lastText)> packet;
};

// Runs the MCU update of `image` over the device's channel with real pauses;
// `lastText` gets the run's last text.
McuUpdateOutcome runMcuUpdateWithEvents(const QByteArray &image, const McuUpdateEvents &events, QString *lastText);

struct CaptureBurnEvents {
    // Before the burn starts: from here the chip's flash is not whole again
    // until the burn ends.
    std::function<void()> writing;
    // About every 100 ms while the burn runs: its percent so far (0 to 100).
    std::function<void(int percent)> poll;
    // Each tenth of the burn reached (0, 10, ... 100), once.
    std::function<void(int tenth)> tenth;
};

// Burns the capture image at `path` (runCaptureBurn on a thread of its own),
// reporting while it runs; returns the SDK's result the moment the burn ends.
int runCaptureBurnWithEvents(const QString &path, const CaptureBurnEvents &events);

} // namespace firmware
