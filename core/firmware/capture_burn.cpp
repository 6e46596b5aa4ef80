/*
 * Checks a capture image against a device model, burns it through the SDK and turns both outcomes
 * into display text. The check and the burn are separate steps: runCaptureBurn does not examine
 * the image, so a caller that wants the check must run it first.
 */
#include "core/firmware/capture_burn.h"

#include "core/device/sdk.h"
#include "core/firmware/progress.h"

#include <QByteArray>
#include <QFile>

namespace firmware {

CaptureImageCheck checkCaptureImage(const QString &path, const device::Model &model)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return CaptureImageCheck::CannotOpen;
    // Reads the whole image into memory, since the model text may sit at any offset.
    const QByteArray image = file.readAll();
    // A read that fails part way has not seen the whole image, so it cannot
    // tell whether the model text is there.
    if (file.error() != QFileDevice::NoError)
        return CaptureImageCheck::CannotOpen;
    return captureImageHasModelText(image, model) ? CaptureImageCheck::Ok : CaptureImageCheck::WrongModel;
}

bool captureImageHasModelText(const QByteArray &image, const device::Model &model)
{
    return image.contains(model.imageText);
}

QString captureImageCheckText(CaptureImageCheck check)
{
    switch (check) {
    case CaptureImageCheck::Ok:
        break;
    case CaptureImageCheck::CannotOpen:
        return QStringLiteral("Unable to open file");
    case CaptureImageCheck::WrongModel:
        return QStringLiteral("You may load the error file!");
    }
    return QString();
}

int runCaptureBurn(const QString &path)
{
    // This named array has to outlive the burn, because burnToFlash gets only a pointer into it.
    const QByteArray utf8Path = path.toUtf8(); // zero-terminated
    // Reset before the call, so a reader of the percent does not take an earlier burn's final
    // value for this one's.
    progressPercent().store(0);
    return device::sdk().burnToFlash(utf8Path.constData(), burnProgress);
}

QString captureBurnText(int result)
{
    return result == 0 ? QStringLiteral("Burn CAP...[OK]") : QStringLiteral("Burn CAP...[Fail]");
}

} // namespace firmware
