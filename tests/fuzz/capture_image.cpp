// The capture image's model check on any bytes. The first byte gives the
// length (0 to 15) of a model text taken from the bytes after it; the rest is
// the image. Each model and the made-up one must be found exactly where a
// plain search finds its text, and checkCaptureImage must give the same answer
// for the image in a file.
#include "fuzz_support.h"

#include "core/device/models.h"
#include "core/firmware/capture_burn.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool plainSearch(const QByteArray &image, const char *text)
{
    const char *end = text + std::strlen(text);
    return std::search(image.constBegin(), image.constEnd(), text, end) != image.constEnd() || text == end;
}

void checkModel(const QByteArray &image, const device::Model &model, QTemporaryFile &file)
{
    const bool found = firmware::captureImageHasModelText(image, model);
    FUZZ_CHECK(found == plainSearch(image, model.imageText));
    const firmware::CaptureImageCheck check = firmware::checkCaptureImage(file.fileName(), model);
    FUZZ_CHECK(check == (found ? firmware::CaptureImageCheck::Ok : firmware::CaptureImageCheck::WrongModel));
}

// One file for the whole run, rewritten for each input; removed at exit.
QTemporaryFile &imageFile()
{
    static const std::unique_ptr<QTemporaryFile> file = [] {
        auto made = std::make_unique<QTemporaryFile>();
        FUZZ_CHECK(made->open());
        return made;
    }();
    return *file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size > 4 * 1024 * 1024)
        return -1;
    const std::size_t textLength = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    // Up to its first zero byte, as the model table's texts are read.
    const std::string text(reinterpret_cast<const char *>(data + 1), textLength);
    const QByteArray image(reinterpret_cast<const char *>(data + 1 + textLength), int(size - 1 - textLength));

    QTemporaryFile &file = imageFile();
    FUZZ_CHECK(file.resize(0) && file.seek(0));
    FUZZ_CHECK(file.write(image) == image.size() && file.flush());

    for (const device::Model &model : device::models())
        checkModel(image, model, file);
    const device::Model madeUp{"fuzz", 0, 0, text.c_str()};
    checkModel(image, madeUp, file);
    return 0;
}
