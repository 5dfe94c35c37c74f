#pragma once

// Compact JSON text written straight into bytes, for what is built once and sent as it is (the
// rows of a sync run, the body of a batch) without a tree in between. The text is exactly what
// nlohmann's dump() writes for the same values: strings escaped the same way (", \, control
// characters; everything else as UTF-8), integers in decimal, reals in the serializer's own
// shortest form ("100.0", "1e+15"), and null for a real that is not finite.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fenbridge {

class JsonWriter {
public:
    // Appends to `out`, which must outlive the writer.
    explicit JsonWriter(QByteArray &out) : _out(out) {}

    void openObject();
    void closeObject();
    void openArray();
    void closeArray();
    // The name of the member whose value comes next (`key("guid")`).
    void key(std::string_view name);
    void key(QStringView name);

    void string(QStringView text);
    // The text, or null when absent.
    void stringOrNull(const std::optional<QString> &text);
    void integer(qint64 value);
    void real(double value);
    void boolean(bool value);
    void null();
    // A value that is JSON text already (a row written by another writer).
    void raw(QByteArrayView json);

private:
    char *_room(qsizetype n);
    void _put(const char *text, qsizetype n);

    QByteArray &_out;
    // Whether the next member or element follows another one at the same level.
    bool _follows = false;
};

} // namespace fenbridge
