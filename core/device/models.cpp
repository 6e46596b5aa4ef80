/*
 * Keeps one fixed table of two models, into which the index and ID lookups return references or
 * pointers, so callers never own or free a model.
 */
#include "core/device/models.h"

#include "deployment.h"

namespace device {

const std::array<Model, 2> &models()
{
    static const std::array<Model, 2> table{{
        {"LX-40", UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_1, UVCCAP_MODEL_TEXT_1},
        {"LX-20A", UVCCAP_VENDOR_ID, UVCCAP_PRODUCT_ID_2, UVCCAP_MODEL_TEXT_2},
    }};
    return table;
}

const Model &modelForIndex(int index)
{
    return models()[index == 0 ? 0 : 1];
}

const Model *modelForIds(quint32 vendorId, quint32 productId)
{
    for (const Model &model : models()) {
        if (model.vendorId == vendorId && model.productId == productId)
            return &model;
    }
    return nullptr;
}

QString idText(quint32 id)
{
    // Width 4 is only a minimum: 0x40 gives "0040", while 0x12345 keeps its five digits.
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper();
}

quint32 parseHex(const QString &text)
{
    return text.toUInt(nullptr, 16);
}

StoredIds &storedIds()
{
    static StoredIds ids;
    return ids;
}

} // namespace device
