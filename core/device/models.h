// The device models and the IDs a connect uses.
#pragma once

#include <QString>

#include <array>

namespace device {

struct Model {
    const char *name;      // item text of CB_DeviceType
    quint32 vendorId;
    quint32 productId;
    const char *imageText; // what a capture firmware image for this model must contain
};

// The model table, in the order of CB_DeviceType.
const std::array<Model, 2> &models();

// The model of a combo-box index: index 0 is the first model, any other the second.
const Model &modelForIndex(int index);

// The model with exactly these IDs, or nullptr.
const Model *modelForIds(quint32 vendorId, quint32 productId);

// An ID as its field shows it: four upper-case hex digits, no prefix.
QString idText(quint32 id);

// A number field as the program reads it: Qt's unsigned base-16 conversion,
// success flag ignored, so an empty or unparsable text is 0.
quint32 parseHex(const QString &text);

// The IDs of the latest connect attempt, process-wide, 0 at start.
struct StoredIds {
    quint32 vendorId = 0;
    quint32 productId = 0;
};
StoredIds &storedIds();

} // namespace device
