// The supervisor's PIN of a station plan: kept only as a salted PBKDF2 hash
// (HMAC-SHA-256), so that the plan, readable by the station's operators, never
// holds the PIN itself. What a PIN unlocks is the front end's: stopping the
// line, closing, leaving full screen, resetting a shift's counts, testing a
// passed unit again.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace station {

struct SupervisorPin {
    int iterations = 0;
    QByteArray salt;
    QByteArray hash; // PBKDF2-HMAC-SHA-256 of the PIN, 32 bytes
};

// PBKDF2 (RFC 8018) with HMAC-SHA-256: `length` bytes of key from `password`.
QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int length = 32);

// Why `pin` cannot be a supervisor's PIN (4 to 12 digits), or an empty text.
QString supervisorPinProblem(const QString &pin);

// A new salted hash of `pin`.
SupervisorPin makeSupervisorPin(const QString &pin);

// Whether `pin` is the one `kept` was made of (compared in constant time).
bool supervisorPinMatches(const SupervisorPin &kept, const QString &pin);

// As the plan's "supervisor" holds it: {"algorithm": "pbkdf2-sha256",
// "iterations", "salt", "hash"} (base64).
QJsonObject supervisorPinJson(const SupervisorPin &pin);
// nullopt with `why` for an object that is no such hash.
std::optional<SupervisorPin> supervisorPinFromJson(const QJsonObject &json, QString *why);

} // namespace station
