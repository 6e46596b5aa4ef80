// The example plan of a production line, shared by the station's suites:
// every step, paths relative to the plan's folder.
#pragma once

#include <QJsonObject>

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
    };
}
