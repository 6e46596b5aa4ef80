// A station's store calls for new units, as the benchmarks make them without
// a device, and the pieces they are made of. Header-only, shared by the
// benchmark programs.
#pragma once

#include "core/station/sql_store.h"
#include "core/station/store.h"
#include "core/station/unit_record.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// A key file's bytes, different for every index.
inline QByteArray keyBytes(int index, quint32 salt)
{
    QByteArray bytes(288, char(0x5A));
    QRandomGenerator random(quint32(index) * 2654435761u + salt);
    for (char &b : bytes)
        b = char(random.generate() & 0xFF);
    return bytes;
}

// The value at fraction `p` of `v` sorted (nearest rank); 0 when empty.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// A record as a station writes it: eight steps, PASS.
inline QJsonObject unitRecord(int number, const QString &serial, const QString &host, const station::BoundKey &key)
{
    QJsonArray steps;
    for (const char *step : {"connect", "mcu_update", "capture_burn", "edid", "serial", "hdcp_key", "reboot", "check"})
        steps.append(QJsonObject{{QStringLiteral("step"), QLatin1String(step)},
                                 {QStringLiteral("outcome"), QStringLiteral("done")},
                                 {QStringLiteral("duration_ms"), 12.0},
                                 {QStringLiteral("text"), QStringLiteral("Step...[OK]")}});
    return QJsonObject{
        {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("host"), host},
        {QStringLiteral("model"), QStringLiteral("LX-40")},
        {QStringLiteral("unit"), number},
        {QStringLiteral("serial"), serial},
        {QStringLiteral("hdcp_key"), QJsonObject{{QStringLiteral("file"), key.name},
                                                 {QStringLiteral("sha256"), key.sha256},
                                                 {QStringLiteral("outcome"), QStringLiteral("used")}}},
        {QStringLiteral("steps"), steps},
        {QStringLiteral("result"), QStringLiteral("PASS")},
        {QStringLiteral("duration_ms"), 4800.0},
    };
}

// One unit's calls: what it was given, each call's time and the unit's from
// the allocation's start to the record's return (ms), and when it returned.
struct UnitCalls {
    QString serial;
    QString keySha256;
    double allocateMs = 0, claimMs = 0, settleMs = 0, recordMs = 0;
    double unitMs = 0;
    std::chrono::steady_clock::time_point recorded;
};

// A station's store calls for `units` new units, one after the other with no
// device time between them, on a store of its own (and so a connection);
// `each` sees every unit done. The reason when a call failed, else empty.
inline QString stationCalls(const QString &storeText, const station::SerialPlan &serial, int station, int units,
                            const std::function<void(const UnitCalls &)> &each)
{
    station::Failure error;
    std::unique_ptr<station::SqlStore> store = station::openSqlStoreAt(storeText, false, &error);
    if (!store || (error = store->check()).failed())
        return error.text;
    const QString host = QStringLiteral("bench-station-%1").arg(station);
    for (int n = 0; n < units; ++n) {
        UnitCalls u;
        QElapsedTimer whole, t;
        whole.start();
        t.start();
        const std::optional<QString> given = store->allocateSerial(serial, &error);
        if (!given)
            return QStringLiteral("allocate: ") + error.text;
        u.allocateMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        const std::optional<station::BoundKey> key = store->claimKey(*given, host, &error);
        const QString path = key ? store->keyFile(*key, &error) : QString();
        if (!key || path.isEmpty())
            return QStringLiteral("claim: ") + error.text;
        store->releaseKeyFile(path);
        u.claimMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        if (!store->settleKey(*key, true, &error))
            return QStringLiteral("settle: ") + error.text;
        u.settleMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        QString unreadable;
        const std::optional<station::UnitRecord> record =
            station::UnitRecord::fromJson(unitRecord(n + 1, *given, host, *key), &unreadable);
        if (!record || !store->recordUnit(*record, &error))
            return QStringLiteral("record: ") + (record ? error.text : unreadable);
        u.recorded = std::chrono::steady_clock::now();
        u.recordMs = double(t.nsecsElapsed()) / 1e6;
        u.unitMs = double(whole.nsecsElapsed()) / 1e6;
        u.serial = *given;
        u.keySha256 = key->sha256;
        each(u);
    }
    return QString();
}

// `station(i)` for each of `stations` stations at once, a thread each: the
// seconds from the first one's start until all are done.
inline double allStations(int stations, const std::function<void(int)> &station)
{
    std::vector<std::thread> threads;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < stations; ++i)
        threads.emplace_back(station, i);
    for (std::thread &thread : threads)
        thread.join();
    return double(t.nsecsElapsed()) / 1e9;
}
