/*
 * Keeps a supervisor's PIN as a salted PBKDF2 hash and checks entries against it.
 * makeSupervisorPin draws a salt and hashes the PIN, the two JSON functions carry the result out
 * and back in, and supervisorPinMatches repeats the derivation with the kept salt and iteration
 * count.
 */
#include "core/station/supervisor.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace station {

namespace {

// Slow enough that guessing a 4-digit PIN from a copied plan takes a while,
// quick enough for an operator's unlock.
constexpr int kIterations = 100000;
constexpr int kSaltBytes = 16;
// One SHA-256 output, so the derivation needs a single block. Hashes of another length are refused
// on reading, so a change here shuts out PINs already kept.
constexpr int kHashBytes = 32;
// The floor for PINs read back. Each PIN carries its own count, so kIterations can change and kept
// PINs still match.
constexpr int kMinIterations = 1000;

} // namespace

QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    QByteArray key;
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password);
    // Each block gives 32 bytes and the last is cut: a length of 40 takes two blocks, 64 bytes,
    // and keeps the first 40. The block number starts at 1 and is hashed big-endian after the
    // salt, as PBKDF2 defines.
    for (quint32 block = 1; key.size() < length; ++block) {
        QByteArray index(4, '\0');
        index[0] = char(block >> 24);
        index[1] = char(block >> 16);
        index[2] = char(block >> 8);
        index[3] = char(block);
        mac.reset();
        mac.addData(salt);
        mac.addData(index);
        QByteArray u = mac.result();
        QByteArray t = u;
        for (int i = 1; i < iterations; ++i) {
            mac.reset();
            mac.addData(u);
            u = mac.result();
            for (int j = 0; j < t.size(); ++j)
                t[j] = char(t[j] ^ u[j]);
        }
        key += t;
    }
    return key.left(length);
}

QString supervisorPinProblem(const QString &pin)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{4,12}$"));
    if (!digits.match(pin).hasMatch())
        return QStringLiteral("a supervisor's PIN is 4 to 12 digits");
    return QString();
}

SupervisorPin makeSupervisorPin(const QString &pin)
{
    SupervisorPin made;
    made.iterations = kIterations;
    made.salt.resize(kSaltBytes);
    QRandomGenerator::system()->generate(made.salt.begin(), made.salt.end());
    made.hash = pbkdf2Sha256(pin.toUtf8(), made.salt, made.iterations, kHashBytes);
    return made;
}

bool supervisorPinMatches(const SupervisorPin &kept, const QString &pin)
{
    const QByteArray hash = pbkdf2Sha256(pin.toUtf8(), kept.salt, kept.iterations, kHashBytes);
    if (hash.size() != kept.hash.size())
        return false;
    // Differences are gathered over the whole hash with no early exit, so the loop's time does not
    // tell how many leading bytes agreed.
    unsigned char differs = 0;
    for (int i = 0; i < hash.size(); ++i)
        differs |= static_cast<unsigned char>(hash[i] ^ kept.hash[i]);
    return differs == 0;
}

QJsonObject supervisorPinJson(const SupervisorPin &pin)
{
    return QJsonObject{{QStringLiteral("algorithm"), QStringLiteral("pbkdf2-sha256")},
                       {QStringLiteral("iterations"), pin.iterations},
                       {QStringLiteral("salt"), QString::fromLatin1(pin.salt.toBase64())},
                       {QStringLiteral("hash"), QString::fromLatin1(pin.hash.toBase64())}};
}

std::optional<SupervisorPin> supervisorPinFromJson(const QJsonObject &json, QString *why)
{
    SupervisorPin pin;
    // A missing or non-numeric count becomes 0, which the minimum below refuses.
    pin.iterations = json.value(QStringLiteral("iterations")).toInt(0);
    pin.salt = QByteArray::fromBase64(json.value(QStringLiteral("salt")).toString().toLatin1());
    pin.hash = QByteArray::fromBase64(json.value(QStringLiteral("hash")).toString().toLatin1());
    if (json.value(QStringLiteral("algorithm")).toString() != QLatin1String("pbkdf2-sha256") ||
        pin.iterations < kMinIterations || pin.salt.size() < 8 || pin.hash.size() != kHashBytes) {
        *why = QStringLiteral("\"supervisor\" must be the PIN's hash as uvccap station pin writes it "
                              "(pbkdf2-sha256, at least %1 iterations, a salt and a 32-byte hash)")
                   .arg(kMinIterations);
        return std::nullopt;
    }
    return pin;
}

} // namespace station
