// The example plan of a production line, shared by the station's suites:
// every step, paths relative to the plan's folder.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

inline QJsonObject fullStationPlan()
{
    return QJsonObject{
        {"model", "LX-40"},
        {"mcu_image", "mcu.bin"},
        {"capture_image", "capture_LX-40_V1.03.0001.img"},
        {"expect", QJsonObject{{"main", "v1.3"}, {"capture", "V1.03.0001"}}},
        {"edid", QJsonObject{{"2", "edid_256.bin"}}},
        {"edid_mode", 0},
        {"default_slot", 2},
        {"serial", QJsonObject{{"prefix", "ST40-"}, {"width", 8}, {"counter", "serial-counter.txt"}}},
        {"hdcp_keys", "keys/"},
        {"reboot", true},
        {"log", "station-record.jsonl"},
        // Every plan of the suites runs on the simulated device.
        {"simulated_device", true},
    };
}

// `plan` with `changes` put in (a null value removes the key).
inline QJsonObject with(QJsonObject plan, const QJsonObject &changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull())
            plan.remove(it.key());
        else
            plan.insert(it.key(), it.value());
    }
    return plan;
}

// The names of a record line's steps, in order.
inline QStringList stepNames(const QJsonObject &record)
{
    QStringList names;
    for (const QJsonValue &step : record.value(QStringLiteral("steps")).toArray())
        names << step.toObject().value(QStringLiteral("step")).toString();
    return names;
}

// A record line's step of that name; an empty object when it has none.
inline QJsonObject stepOf(const QJsonObject &record, const QString &name)
{
    for (const QJsonValue &step : record.value(QStringLiteral("steps")).toArray()) {
        if (step.toObject().value(QStringLiteral("step")).toString() == name)
            return step.toObject();
    }
    return QJsonObject();
}
