// The capture firmware burn as plain steps: the image's model check before a
// burn starts, and the burn itself through the SDK with the process-wide
// progress percent. The window's Start and the command-line tool share both.
#pragma once

#include "core/device/models.h"

#include <QByteArray>
#include <QString>

namespace firmware {

enum class CaptureImageCheck {
    Ok,
    CannotOpen, // "Unable to open file"
    WrongModel, // "You may load the error file!"
};

// Whether the image at `path` can be read and contains the model's image text.
CaptureImageCheck checkCaptureImage(const QString &path, const device::Model &model);

// The model check on an image's bytes: whether they contain the model's image
// text anywhere. checkCaptureImage applies it to the whole file.
bool captureImageHasModelText(const QByteArray &image, const device::Model &model);

// The window's refusal text for a failed check (empty for Ok).
QString captureImageCheckText(CaptureImageCheck check);

// Burns the image at `path` through burnToFlash, which blocks for the whole
// burn and reports into progressPercent() (reset to 0 first). The SDK's result.
int runCaptureBurn(const QString &path);

// "Burn CAP...[OK]" for a result of 0, "Burn CAP...[Fail]" otherwise.
QString captureBurnText(int result);

} // namespace firmware
